// orsan-test-backend: the backend for the demo world. Serves "/api/servers" with a signed
// list file (read anew for every request, so it can be replaced) and answers "/api/register" with a fixed answer, over HTTPS, until SIGINT or
// SIGTERM.
//   orsan-test-backend --cert PEM --key PEM --listen ADDR:PORT --servers FILE
//                      [--register-status N] [--register-body TEXT]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testbackend.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, listen = "127.0.0.1:0", servers, registerBody = R"({"ok":true})";
    int registerStatus = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--cert") cert = readFile(value);
        else if (opt == "--key") key = readFile(value);
        else if (opt == "--listen") listen = value;
        else if (opt == "--servers") servers = value;
        else if (opt == "--register-status") registerStatus = std::atoi(value.c_str());
        else if (opt == "--register-body") registerBody = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    auto colon = listen.rfind(':');
    if (cert.empty() || key.empty() || colon == std::string::npos) {
        std::fputs("usage: orsan-test-backend --cert PEM --key PEM --listen ADDR:PORT --servers FILE\n", stderr);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    orsan::testing::TestBackend backend(cert, key, listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1));
    if (!servers.empty()) backend.script("/api/servers", {orsan::testing::answer{.status = 200, .bodyFile = servers}});
    backend.script("/api/register", {orsan::testing::answer{.status = registerStatus, .body = registerBody}});
    std::printf("listening %s\n", backend.url("").c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
