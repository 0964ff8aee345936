/*
 * Starts the server and hands accepted connections to threads of their own. Options are parsed
 * first, so help and key generation can finish before checkOptions demands what a running server
 * needs. The hybrid group, certificate, TLS context and listening socket are then built in that
 * order, each only if the one before worked, and they share one error string. Bad options exit
 * with 2, later failures with 1.
 */
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "connection.h"
#include "hello.h"
#include "hybrid.h"
#include "net.h"
#include "tls.h"

using namespace rs;

namespace {

int generateKey() {
    Key32 priv;
    if (RAND_bytes(priv.data(), 32) != 1) return 1;
    auto pub = x25519Public(priv);
    if (!pub) return 1;
    std::printf("private-key %s\npublic-key %s\n", base64UrlEncode(priv.data(), 32).c_str(),
                base64UrlEncode(pub->data(), 32).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Server server;
    std::string error;
    if (!parseOptions(argc, argv, server.options, error)) {
        std::fprintf(stderr, "reality-server: %s (see --help)\n", error.c_str());
        return 2;
    }
    const Options& o = server.options;
    if (o.Help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (o.GenerateKey) return generateKey();
    if (!checkOptions(o, error)) {
        std::fprintf(stderr, "reality-server: %s (see --help)\n", error.c_str());
        return 2;
    }
    setVerbose(o.Verbose);
    // Without this, a write to a socket whose peer has gone would kill the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (installHybridGroup(o, error)) server.certificate = Certificate::create(o.CertificateSeed, error);
    if (server.certificate) server.tls = makeServerContext(o, error);
    std::uint16_t port = 0;
    int listener = server.tls ? listenOn(o.Listen, port, error) : -1;
    if (listener < 0) {
        std::fprintf(stderr, "reality-server: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", port);
    // stdout is fully buffered when it is a pipe, so a parent process waiting for the port would
    // get nothing without the flush.
    std::fflush(stdout);
    logLine("listening on port " + std::to_string(port));
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // With no descriptor free, the pending connection stays queued and accept4 would
                // fail again at once; the pause keeps the loop from spinning.
                if (errno == EMFILE || errno == ENFILE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::perror("reality-server: accept");
            return 1;
        }
        try {
            // fd is copied because it dies with this pass of the loop, while all threads share the
            // one server by reference.
            std::thread([fd, &server] { serveConnection(fd, server); }).detach();
        } catch (const std::system_error&) {
            close(fd);  // out of threads: drop this one, keep serving
        }
    }
}
