/*
 * Runs the server binary as a child process and learns its results from its stdout alone. Both
 * start and realityKeyPair go through spawnServer and readOutput and then close the pipe. start
 * leaves the pid in the object for stop to end and reap, while realityKeyPair waits for the exit
 * itself.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/reality_server.h"

extern char** environ;

namespace orsan::test {
namespace {

// Runs the server with args; returns its pid and the read end of its stdout.
bool spawnServer(const std::vector<std::string>& args, int& pid, int& out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    std::string path = realityServerPath();
    std::vector<char*> argv{path.data()};
    // argv points into path and copy, so neither may change until posix_spawn returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would not reach end of file when the child
    // exits.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return false;
    }
    pid = child;
    out = pipefd[0];
    return true;
}

// Reads stdout until EOF or until it has a whole line when line is set.
std::string readOutput(int fd, bool line, int timeoutMs) {
    std::string text;
    for (;;) {
        if (line && text.find('\n') != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        // The timeout bounds each wait, not the whole read; on timeout, error or end of file the
        // text so far is returned.
        if (poll(&p, 1, timeoutMs) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

std::string realityServerPath() { return ORSAN_REALITY_SERVER; }

std::unique_ptr<RealityServer> RealityServer::start(const std::vector<std::string>& flags,
                                                    std::string* error) {
    std::vector<std::string> args = flags;
    bool hasListen = false;
    for (auto& f : flags)
        if (f == "--listen" || f.rfind("--listen=", 0) == 0) hasListen = true;
    if (!hasListen) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    int pid = -1, out = -1;
    if (!spawnServer(args, pid, out)) {
        if (error) *error = "cannot start " + realityServerPath();
        return nullptr;
    }
    std::string line = readOutput(out, true, 20000);
    close(out);
    // The object takes the pid before the line is checked, so a bad line can end and reap the
    // child through stop.
    std::unique_ptr<RealityServer> server(new RealityServer);
    server->pid_ = pid;
    char* end = nullptr;
    long port = std::strtol(line.c_str(), &end, 10);
    // The number must run up to the line feed: "40123\n" passes, while "40123 x\n", "70000\n" or a
    // line cut short is refused.
    if (line.empty() || *end != '\n' || port <= 0 || port > 65535) {
        server->stop();
        if (error) *error = "reality-server did not start (see its message above)";
        return nullptr;
    }
    server->port_ = static_cast<std::uint16_t>(port);
    return server;
}

RealityServer::~RealityServer() { stop(); }

void RealityServer::stop() {
    // Makes a second call harmless and keeps -1 from reaching kill, where it would address every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

RealityKeyPair realityKeyPair() {
    int pid = -1, out = -1;
    RealityKeyPair keys;
    if (!spawnServer({"--genkey"}, pid, out)) return keys;
    std::istringstream text(readOutput(out, false, 20000));
    // Output is read before the wait, so the child cannot block on a full pipe.
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string name, value;
    while (text >> name >> value) {
        if (name == "private-key") keys.PrivateKey = value;
        if (name == "public-key") keys.PublicKey = value;
    }
    return keys;
}

}  // namespace orsan::test
