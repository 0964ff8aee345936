#pragma once
// Loopback servers, a client with time limits, and an engine instance for tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "proxy/asio.h"
#include "proxy/engine.h"

namespace orsan::proxy::test {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Completion handler for co_spawn: an exception that leaves a coroutine is dropped here, so one
// failed connection does not bring down the loop.
inline void swallow(std::exception_ptr) {}

// An event loop thread for test servers.
class ServerLoop {
public:
    ServerLoop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    ~ServerLoop() {
        // stop() makes run() return even with operations still pending; their handlers are not run
        // but destroyed with the context, after the join.
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    asio::io_context& ctx() { return ctx_; }

private:
    // Declaration order matters: the guard and the thread both use ctx_, so it is built first. The
    // thread calls run() at once and comes last; without the guard, run() could return before any
    // work is posted.
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

// Accepts on 127.0.0.1 and runs handle for every connection.
class TcpServer {
public:
    using Handler = std::function<Task<void>(tcp::socket)>;
    // Port 0 lets the system choose. The acceptor already listens when the constructor returns, so
    // a client may connect before the accept coroutine has run.
    TcpServer(Handler handle) : acceptor_(loop_.ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(loop_.ctx(), accept(std::move(handle)), swallow);
    }
    ~TcpServer() {
        std::promise<void> closed;
        // The acceptor is in use on the loop thread, so it is closed there. Waiting for the
        // promise keeps the locals captured by reference alive until the posted handler is done
        // with them.
        asio::post(loop_.ctx(), [&] {
            std::error_code ec;
            acceptor_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_; }

private:
    Task<void> accept(Handler handle) {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(noThrow);
            if (ec) co_return;
            ++accepted_;
            // A coroutine for each connection lets accepting go on meanwhile. They all share the
            // one loop thread, so a handler that blocks stalls every other connection.
            asio::co_spawn(loop_.ctx(), handle(std::move(s)), swallow);
        }
    }
    ServerLoop loop_;
    tcp::acceptor acceptor_;
    std::atomic<int> accepted_{0};
};

inline Task<void> echo(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
        // Both a clean end and an error come here. Everything read before has been written back by
        // now, so the peer gets its whole echo and then the end of stream.
        if (ec) {
            std::error_code ignored;
            s.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), noThrow);
        if (wec) co_return;
    }
}

// A client socket whose reads give up after a time limit.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(ctx_) {
        std::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    void send(std::string_view data) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(data), ec);
    }
    void shutdownSend() {
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    // Reads until the text holds needle, the peer closes or the limit passes.
    std::string readUntil(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        // The deadline is fixed once and covers the whole call, however many reads it takes. Text
        // kept from earlier calls counts too: a needle already in data_ returns at once unless
        // clear() was called.
        auto end = std::chrono::steady_clock::now() + limit;
        while (data_.find(needle) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) {
            readSome(end);
        }
        return data_;
    }
    // Reads until the peer closes or the limit passes; closed() tells which.
    std::string readToClose(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < end) readSome(end);
        return data_;
    }
    bool closed() const { return closed_; }
    void clear() { data_.clear(); }

private:
    void readSome(std::chrono::steady_clock::time_point end) {
        bool done = false;
        bool timedOut = false;
        // The handler refers to locals of this function, so it must have run before the function
        // returns, on the timeout path as well.
        socket_.async_read_some(asio::buffer(buf_), [&](std::error_code ec, std::size_t n) {
            done = true;
            // The abort caused by our own cancel() is not a close by the peer; any other error, a
            // reset included, is.
            if (ec && !timedOut) closed_ = true;
            data_.append(buf_.data(), n);
        });
        // A context that ran out of work stays stopped, and without restart() the next run would
        // return at once.
        ctx_.restart();
        ctx_.run_until(end);
        if (!done) {
            timedOut = true;
            socket_.cancel();
            ctx_.restart();
            ctx_.run();
        }
    }

    asio::io_context ctx_;
    tcp::socket socket_;
    std::array<char, 65536> buf_;
    std::string data_;
    bool closed_ = false;
};

// Every socket the engine dials, as the hook saw it.
struct HookCall {
    std::string network;
    std::string address;
    bool handleValid = false;
};

class HookLog {
public:
    static HookLog& get() {
        // Never deleted, because the registered hook keeps the pointer for the rest of the
        // process.
        static HookLog* log = [] {
            auto* l = new HookLog;
            registerDialerController([l](std::string_view network, std::string_view address, const RawConn& conn) {
                HookCall call{std::string(network), std::string(address)};
                Failure f = conn.control([&](RawSocket handle) { call.handleValid = handle != static_cast<RawSocket>(-1); });
                std::lock_guard lock(l->mu_);
                l->calls_.push_back(call);
                // The call is logged before the failure is returned, so a test can see a dial that
                // it made fail.
                if (!l->failWith_.empty()) return Failure(Error(l->failWith_));
                return f;
            });
            return l;
        }();
        return *log;
    }
    std::vector<HookCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Without an argument this empties the log and also turns off a failure set earlier.
    void reset(std::string failWith = {}) {
        std::lock_guard lock(mu_);
        calls_.clear();
        failWith_ = std::move(failWith);
    }

private:
    std::mutex mu_;
    std::vector<HookCall> calls_;
    std::string failWith_;
};

inline std::string tempDir() {
    static std::mt19937 gen{std::random_device{}()};
    auto dir = std::filesystem::temp_directory_path() / ("orsan-proxy-" + std::to_string(gen()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// An engine with an HTTP inbound "http" on a free loopback port and an error log.
class Engine {
public:
    // outbounds and rules are JSON array texts.
    static std::string document(const std::string& logPath, const std::string& outbounds, const std::string& rules) {
        // Backslashes and quotes would break the JSON string, so C:\log.txt is written as
        // C:\\log.txt.
        std::string escaped;
        for (char c : logPath) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        // Port 1 is not the one used: the constructor overwrites it with 0. outbounds and rules go
        // in as they are, so they must be valid JSON.
        return R"({"log":{"loglevel":"warning","access":"none","error":")" + escaped +
               R"("},"inbounds":[{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],"outbounds":)" +
               outbounds + R"(,"routing":{"domainStrategy":"AsIs","rules":)" + rules + "}}";
    }

    explicit Engine(const std::string& outbounds =
                        R"([{"tag":"freedom","protocol":"freedom"},{"tag":"drop","protocol":"blackhole"}])",
                    const std::string& rules = "[]",
                    std::function<void(Config&)> adjust = {})
        : dir_(tempDir()), log_(platform::joinPath(dir_, "log.txt")) {
        // Installs the hook before the instance exists, so that its first dial is logged too.
        HookLog::get();
        auto config = loadConfig(document(log_, outbounds, rules));
        if (!config) {
            ADD_FAILURE() << config.error().text();
            // An early return leaves instance_ null and port_ 0; the failure is already recorded
            // and the destructor checks for null.
            return;
        }
        config->Inbounds[0].Port = 0;
        // Runs after the port is set to 0 and before the instance is made, so it can override
        // either the port or the parsed document.
        if (adjust) adjust(*config);
        auto made = createInstance(*config, {2});
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        instance_ = std::move(*made);
        Failure f = instance_->start();
        EXPECT_FALSE(f) << (f ? f->text() : "");
        port_ = instance_->inboundPort("http").value_or(0);
    }
    ~Engine() {
        // The instance is closed before its directory, which holds the log, is removed.
        if (instance_) instance_->close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port() const { return port_; }
    std::string log() const { return platform::readWholeFile(log_).value_or(""); }
    const std::string& logPath() const { return log_; }

private:
    // Must stay ahead of log_, whose initializer builds the path from it.
    std::string dir_;
    std::string log_;
    std::unique_ptr<Instance> instance_;
    std::uint16_t port_ = 0;
};

}  // namespace orsan::proxy::test
