#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/host.h"
#include "engine/supervisor.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;

struct Exchange {
    std::string output;
    std::int64_t status;
};

// The real program in the engine role, both pipes open.
Result<std::unique_ptr<platform::Child>> engineChild() {
    return platform::Child::start(
        {ORSAN_PROGRAM, {"--engine"}, platform::ChildInput::pipe, platform::ChildOutput::pipe});
}

// Starts the engine, writes input, and collects its output and exit status. The input is
// closed before reading only when asked: an input that ends early would race the answer
// (the engine then ends with status 0).
Exchange engineExchange(const std::string& input, bool closeInput) {
    auto child = engineChild();
    // A failed start is recorded here without ending the test, and status -1 matches none of the
    // expected statuses, so the caller's comparison fails as well.
    if (!child) {
        ADD_FAILURE() << child.error().text();
        return {"", -1};
    }
    child.value()->input()->write(input);
    if (closeInput) child.value()->input()->close();
    // readAll returns when the engine closes its output, so this suits inputs that make the engine
    // exit by itself. An engine that answered OK with its input still open would keep this call
    // waiting.
    std::string out = child.value()->output()->readAll();
    child.value()->input()->close();
    return {out, child.value()->wait()};
}

// Each refusal must be a single ERR line with status 1. The index has to be a whole JSON number
// that fits 32 unsigned bits: -1 and 4294967296 (one above the largest value) fall just outside,
// and "1" in quotes is a string. The last two lines decode, but their configuration is refused, so
// the wording is left open.
TEST(EngineHost, StartLineFailures) {
    test::TempAppData env;
    struct Case {
        const char* input;
        const char* answer;  // regex of the whole output
        std::int64_t status;
    } cases[] = {
        {"", "ERR нет настроек\n", 1},
        {"{\"config\":\"\",\"if\":0}", "ERR нет настроек\n", 1},
        {"{\"if\":-1}\n", "ERR нет настроек\n", 1},
        {"{\"if\":4294967296}\n", "ERR нет настроек\n", 1},
        {"{\"if\":1} x\n", "ERR нет настроек\n", 1},
        {"{\"if\":\"1\"}\n", "ERR нет настроек\n", 1},
        {"{}\n", "ERR [^\n]+\n", 1},
        {"{\"config\":\"{\\\"inbounds\\\":5}\"}\n", "ERR [^\n]+\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string in = c.input;
        // A line without its newline is complete for the engine only when the input ends, so the
        // first two cases close it early. The others end in a newline and keep the input open
        // until the answer is read.
        Exchange x = engineExchange(in, in.empty() || in.back() != '\n');
        EXPECT_TRUE(std::regex_match(x.output, std::regex(c.answer))) << x.output;
        EXPECT_EQ(x.status, c.status);
    }
}

// Binding to port 0 lets the system choose a free port, which getsockname then reports. The socket
// is closed before returning so that the engine can listen on that port itself.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string httpFreedomDocument(int port = freeLoopbackPort()) {
    return R"({"log":{"loglevel":"warning","access":"none","error":""},
      "inbounds":[{"tag":"http","listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"http"}],
      "outbounds":[{"tag":"freedom","protocol":"freedom"},{"tag":"drop","protocol":"blackhole"}],
      "routing":{"domainStrategy":"AsIs","rules":[]},
      "policy":{"levels":{"8":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}}})";
}

TEST(EngineHost, AnswersOkAndEndsWithItsInput) {
    test::TempAppData env;
    EngineOptions o;
    o.program = ORSAN_PROGRAM;
    auto r = startEngine(httpFreedomDocument(), 0, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto started = std::chrono::steady_clock::now();
    r.value()->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Status 0 shows that the engine left by itself when stop closed its input; a process ended by
    // a kill would not report 0.
    EXPECT_EQ(r.value()->cmd->wait(), 0);
}

TEST(EngineHost, InputEndingAfterOkEndsWithStatusZero) {
    test::TempAppData env;
    auto child = engineChild();
    ASSERT_TRUE(child.ok());
    // Update lines right behind the start line, in the same write, are read as updates.
    std::string start = "{\"config\":" + nlohmann::json(httpFreedomDocument()).dump() + ",\"if\":0}\n";
    // "if 5" is a valid update and "if x" has no number. Neither may produce output or end the
    // engine, which is why the output after OK must be empty and the status 0.
    child.value()->input()->write(start + "if 5\nif x\n");
    char answer[3] = {};
    // Reads just the three bytes of "OK\n", because the engine keeps its output open while it runs
    // and readAll would wait for its end.
    ASSERT_EQ(child.value()->output()->read(answer, 3), 3);
    EXPECT_EQ(std::string(answer, 3), "OK\n");
    child.value()->input()->close();
    EXPECT_EQ(child.value()->output()->readAll(), "");
    EXPECT_EQ(child.value()->wait(), 0);
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads until the text holds needle; false when the peer ends first.
bool readUntil(int fd, const std::string& needle) {
    std::string seen;
    char buf[4096];
    while (seen.find(needle) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Clients that reset their CONNECT tunnel while the engine still sends to them: the
// engine's writes (spliced on Linux, which has no no-signal flag) hit a reset peer. The
// engine survives every one and still relays.
// A loopback server that floods every connection until it fails.
class Flood {
public:
    Flood() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 512);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([fd] {
                    std::vector<char> chunk(65536, 'f');
                    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
                    }
                    close(fd);
                }).detach();
            }
        });
    }
    ~Flood() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

TEST(EngineHost, SurvivesChurnOfResetPeers) {
    test::TempAppData env;
    Flood flood;
    const std::string target = "127.0.0.1:" + std::to_string(flood.port());
    const int port = freeLoopbackPort();
    EngineOptions o;
    o.program = ORSAN_PROGRAM;
    auto r = startEngine(httpFreedomDocument(port), 0, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
    std::atomic<int> relayed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                int fd = connectLoopback(port);
                if (fd < 0) continue;
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                if (readUntil(fd, "ffff")) ++relayed;
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_FALSE(r.value()->done.fired());
    EXPECT_EQ(relayed.load(), 600);
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(readUntil(fd, "ffff"));
    close(fd);
    r.value()->stop();
    EXPECT_EQ(r.value()->cmd->wait(), 0);
}

// Lends a plain descriptor to the code that expects a RawConn. It does not own the descriptor: the
// test closes it. control calls fn before returning and reports success whatever fn did, so an
// error inside fn must be carried out by fn itself.
class FdConn final : public proxy::RawConn {
public:
    explicit FdConn(int fd) : fd_(fd) {}
    Failure control(const std::function<void(proxy::RawSocket)>& fn) const override {
        fn(static_cast<proxy::RawSocket>(fd_));
        return std::nullopt;
    }

private:
    int fd_;
};

// Returns 0 for a socket bound to no interface, and -1 if the system refuses the query, so the two
// cannot be mixed up.
int boundIndex(int fd) {
    int index = -1;
    socklen_t len = sizeof index;
    getsockopt(fd, SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &index, &len);
    return index;
}

TEST(EngineHost, BindingWithRealSockets) {
    test::TempAppData env;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    FdConn conn(fd);

    // Index 0 means no real interface is known: the call succeeds and leaves the socket unbound.
    realIf.store(0);
    EXPECT_FALSE(bindToRealInterface("udp4", "0.0.0.0:0", conn));
    EXPECT_EQ(boundIndex(fd), 0);

    realIf.store(1);  // loopback exists in every namespace
    // A loopback destination stays unbound even with an index set. The wildcard address after it
    // does bind, on the same socket, so the order matters: once bound, the socket could no longer
    // show the loopback case.
    EXPECT_FALSE(bindToRealInterface("tcp4", "127.0.0.1:80", conn));
    EXPECT_EQ(boundIndex(fd), 0);
    EXPECT_FALSE(bindToRealInterface("udp4", "0.0.0.0:0", conn));
    EXPECT_EQ(boundIndex(fd), 1);

    // A socket the system refuses the option for.
    realIf.store(999999);
    // Descriptor -1 makes the socket option fail for an address that does call for binding. The
    // failure must come back to the caller and also stand in the log with the index.
    FdConn closed(-1);
    Failure f = bindToRealInterface("tcp4", "192.0.2.1:443", closed);
    ASSERT_TRUE(f);
    auto log = platform::readWholeFile(logPath());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("движок: привязка к сетевой карте 999999 не удалась: " + f->text()),
              std::string::npos)
        << *log;
    // realIf is shared by the whole process, so it goes back to 0 for the tests that follow.
    realIf.store(0);
    close(fd);
}

}  // namespace
}  // namespace orsan

namespace orsan {
namespace {

// Run by the next test as a separate tray-like process: starts an engine and waits.
TEST(EngineHost, DISABLED_TrayHoldingAnEngine) {
    EngineOptions o;
    o.program = ORSAN_PROGRAM;
    auto r = startEngine(httpFreedomDocument(), 0, o);
    ASSERT_TRUE(r.ok());
    std::printf("engine started\n");
    // Standard output is a pipe here and therefore buffered; without the flush the parent would go
    // on waiting for this line.
    std::fflush(stdout);
    r.value()->done.wait();
}

// The kernel lists the children by the thread that created them, and this reads the main thread's
// list. A process that is gone gives an empty vector.
std::vector<int> childrenOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> out;
    for (int child; in >> child;) out.push_back(child);
    return out;
}

// Signal 0 only asks whether the process exists. A refusal for lack of rights still means it does,
// so ESRCH alone counts as gone. An ended process that nobody has reaped counts as alive.
bool alive(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(EngineHost, KillingTheTrayEndsItsEngine) {
    test::TempAppData env;
    platform::ChildSpec spec;
    spec.program = platform::executablePath().value();
    spec.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=EngineHost.DISABLED_TrayHoldingAnEngine"};
    spec.output = platform::ChildOutput::pipe;
    auto tray = platform::Child::start(spec);
    ASSERT_TRUE(tray.ok());
    std::string seen;
    char buf[256];
    // The text may arrive in pieces, so the search runs over everything read so far. If the tray
    // ends early, read stops giving data and the assertion ends the loop.
    while (seen.find("engine started") == std::string::npos) {
        auto n = tray.value()->output()->read(buf, sizeof buf);
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, static_cast<size_t>(n));
    }
    // The tray's pid is its output pipe's writer; find it through /proc.
    int trayPid = -1;
    for (int pid : childrenOf(getpid()))
        if (!childrenOf(pid).empty()) trayPid = pid;
    ASSERT_GT(trayPid, 0);
    std::vector<int> engines = childrenOf(trayPid);
    ASSERT_EQ(engines.size(), 1u);
    // SIGKILL leaves the tray no chance to stop its engine, so the engine can learn of the death
    // only from the end of its input.
    kill(trayPid, SIGKILL);
    tray.value()->wait();
    // Nobody else holds the engine's input: it sees the end and leaves.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive(engines[0]) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        // The orphan may be handed to this process, for example when it runs as process 1 of a
        // container. It must then be reaped here or it would count as alive until the deadline.
        // Otherwise the call fails and changes nothing.
        waitpid(engines[0], nullptr, WNOHANG);
    }
    EXPECT_FALSE(alive(engines[0]));
}

}  // namespace
}  // namespace orsan
