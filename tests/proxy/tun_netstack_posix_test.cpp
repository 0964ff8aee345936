// The userspace stack behind a real TUN device, with the kernel of a test namespace as the
// client: TCP both ways, many connections, backpressure, UDP, ICMP and IPv6.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <set>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "platform/tun.h"
#include "proxy/tun/netstack.h"
#include "tun_netns.h"

namespace orsan::proxy::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using orsan::testing::Netns;
using orsan::testing::sh;

// The stack on its own thread, fed by the device's reader thread; app() runs on the stack
// thread after every batch and every few milliseconds.
class Harness {
public:
    // Runs fn on the stack thread after every batch while the returned guard lives. Declare
    // the guard after everything fn uses: the thread must stop calling it before they go.
    class AppGuard {
    public:
        explicit AppGuard(Harness& h) : h_(h) {}
        AppGuard(const AppGuard&) = delete;
        // Goes through setApp, which blocks until the stack thread has replaced the function. That
        // thread runs the app function and the queued calls one after the other, so once this
        // returns the old function is not running and will not run again.
        ~AppGuard() { h_.setApp(nullptr); }

    private:
        Harness& h_;
    };
    template <class F>
    [[nodiscard]] AppGuard runApp(F fn) {
        // start() must have succeeded first: setApp waits for the worker loop to pick the change
        // up, and without that loop it would wait forever.
        setApp(std::move(fn));
        return AppGuard(*this);
    }
    // Both lists belong to the stack thread while it runs: the handlers append there and app
    // functions walk them there. A test body reaches them through call().
    std::list<std::shared_ptr<TcpFlow>> flows;
    std::list<std::shared_ptr<UdpSession>> sessions;

    // Builds the device, then the stack, then the threads, since both threads use tun_ or stack_
    // without checking for null. A failure is reported to gtest and leaves a half-built object
    // that the destructor can still take down.
    bool start(const std::string& name, NetstackLimits limits = {}, BufferBudget* budget = nullptr) {
        auto dev = platform::openTun({name, 1500});
        if (!dev) {
            ADD_FAILURE() << dev.error().text();
            return false;
        }
        tun_ = std::move(*dev);
        Netstack::Handlers h;
        h.output = [this](std::span<const std::uint8_t> p) { tun_->send(p); };
        h.tcp = [this](std::shared_ptr<TcpFlow> f) { flows.push_back(std::move(f)); };
        h.udp = [this](std::shared_ptr<UdpSession> s) { sessions.push_back(std::move(s)); };
        auto stack = Netstack::create(1500, h, limits, budget);
        if (!stack) {
            ADD_FAILURE() << stack.error().text();
            return false;
        }
        stack_ = std::move(*stack);
        // Lets the stack hand over TCP packets above the MTU only when this device is able to cut
        // them up.
        stack_->setLargeTcpOutput(tun_->takesLargeTcp());
        // Copies each packet into inbox_, because the span is only a view of the bytes. The lock
        // is taken per packet, inside the callback, so the worker is not shut out while receive()
        // waits for traffic. The loop ends when receive() returns false.
        reader_ = std::thread([this] {
            while (tun_->receive([this](std::span<const std::uint8_t> p) {
                std::lock_guard lock(mu_);
                inbox_.emplace_back(p.begin(), p.end());
            })) {
                cv_.notify_one();
            }
        });
        worker_ = std::thread([this] { run(); });
        return true;
    }

    // Runs fn on the stack thread and waits for it.
    template <class F>
    auto call(F fn) {
        return callWith([&](Netstack&) { return fn(); });
    }
    // Must not be called from the stack thread: it would wait for a task that only its own loop
    // can run. The same goes for call() and for setting or dropping an app function.
    template <class F>
    auto callWith(F fn) {
        std::packaged_task<decltype(fn(*stack_))()> task([&] { return fn(*stack_); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            // Queued by reference because std::function needs a copyable callable and a
            // packaged_task can only be moved. The wait on the future below keeps the caller's
            // frame in place while the task runs.
            calls_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

    // Both threads are joined before the lists are cleared, as the worker may still be walking
    // them. Flows and sessions are let go before the stack they came from. Calls still queued when
    // stop_ is seen are dropped, so nobody may be waiting in callWith() by then.
    ~Harness() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        if (tun_) tun_->stop();
        if (reader_.joinable()) reader_.join();
        if (worker_.joinable()) worker_.join();
        flows.clear();
        sessions.clear();
        stack_.reset();
    }

private:
    // Set on the stack thread, as that thread reads it.
    template <class F>
    void setApp(F fn) {
        // Passing nullptr leaves app_ empty, which run() tests before calling it.
        callWith([&](Netstack&) {
            app_ = std::move(fn);
            return 0;
        });
    }

    void run() {
        auto nextTick = std::chrono::steady_clock::now();
        for (;;) {
            std::deque<Bytes> batch;
            std::deque<std::function<void()>> calls;
            {
                std::unique_lock lock(mu_);
                // The 5 ms limit keeps the timers and the app function going when no packet or
                // call arrives.
                cv_.wait_for(lock, std::chrono::milliseconds(5),
                             [this] { return stop_ || !inbox_.empty() || !calls_.empty(); });
                if (stop_) return;
                // Swapping the queues out keeps the lock short: the reader can go on filling
                // inbox_ while this batch is processed.
                batch.swap(inbox_);
                calls.swap(calls_);
            }
            for (auto& p : batch) stack_->input(p);
            if (std::chrono::steady_clock::now() >= nextTick) {
                stack_->tick();
                // Steps from the planned time, not from now, so a late pass does not shift the
                // schedule. After falling three intervals behind, the next passes tick once each
                // until they have caught up.
                nextTick += std::chrono::milliseconds(Netstack::timerIntervalMs);
            }
            // The app function runs before the queued calls, so a call sees the state after the
            // app has handled this pass's packets. A function set by a call first runs on the next
            // pass.
            if (app_) app_(*stack_);
            for (auto& c : calls) c();
        }
    }

    std::unique_ptr<platform::TunDevice> tun_;
    std::unique_ptr<Netstack> stack_;
    std::thread reader_, worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    // mu_ guards inbox_, calls_ and stop_. app_ is not under it, being read and replaced on the
    // stack thread alone.
    std::deque<Bytes> inbox_;
    std::deque<std::function<void()>> calls_;
    std::function<void(Netstack&)> app_;
    bool stop_ = false;
};

// Echoes every flow, with a bounded amount of bytes in hand per flow.
struct Echo {
    struct State {
        // Bytes read from the flow that write() has not taken yet.
        Bytes pending;
        bool shut = false;
    };
    // Keyed by the flow's address, so an entry has to go together with its flow: a later flow may
    // be allocated at the same address and would inherit the old state.
    std::map<TcpFlow*, State> state;

    void operator()(Harness& h) {
        for (auto it = h.flows.begin(); it != h.flows.end();) {
            auto& f = **it;
            auto& s = state[&f];
            // Reading stops at 256 KiB in hand and adds at most 256 KiB at a time, so pending
            // stays below 512 KiB. With 200 KiB pending and 300 KiB readable, it grows to 456 KiB
            // and the next read waits for writes to bring it under the limit. Bytes left unread
            // are what closes the client's window.
            if (s.pending.size() < 256 * 1024 && f.readable()) {
                std::size_t old = s.pending.size();
                s.pending.resize(old + std::min<std::size_t>(f.readable(), 256 * 1024));
                // The buffer was grown to make room and is now trimmed to what read() really
                // returned.
                s.pending.resize(old + f.read(std::span(s.pending).subspan(old)));
            }
            if (!s.pending.empty()) {
                std::size_t n = f.write(s.pending);
                s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // Half-closes only once the client has finished and all its bytes are passed on, so
            // the FIN comes after the last echoed byte. shut makes this happen once per flow.
            if (f.readDone() && s.pending.empty() && !s.shut) {
                f.shutdownWrite();
                s.shut = true;
            }
            // A finished flow stays until the client has acknowledged everything; one that is gone
            // is dropped whatever is left. The state entry is erased before the list entry, since
            // f refers to the object the list may be the last to own.
            if (f.gone() || (s.shut && f.unacked() == 0 && f.readDone())) {
                f.close();
                state.erase(&f);
                it = h.flows.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Returns a connected blocking socket the caller must close, or -1. The calling thread has to be
// in the test's namespace, where the routes to the stack are.
int connectTo(const std::string& ip, int port) {
    bool v6 = ip.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    socklen_t len;
    auto ss = testing::socketAddress(ip, port, len);
    // Turns a hang into a failure: after 30 seconds a stuck send or recv returns an error, and on
    // Linux the send timeout also bounds connect.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same seed gives the same bytes, so a failing transfer can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 gen(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Sends data, half-closes, and returns everything the peer sent back until its FIN.
Bytes roundTrip(int fd, const Bytes& data) {
    // Sending needs its own thread. The echo side holds a bounded amount, so a client that sent
    // megabytes before reading any would fill the buffers in both directions and both ends would
    // stall.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    Bytes got;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's FIN and a negative value is an error or the timeout. Both end the
        // loop, so callers must compare the result with what they sent.
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    return got;
}

class TunNetstack : public ::testing::Test {
protected:
    // The namespace is entered before the harness starts, so that the device is made there and the
    // harness threads inherit it. The addresses and routes come last because they need otun0 to
    // exist.
    void SetUp() override {
        if (!orsan::testing::canMakeNamespaces()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
        ns_ = std::make_unique<Netns>();
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->enter());
        ASSERT_TRUE(harness_.start("otun0", limits_, budget_));
        ASSERT_TRUE(sh("ip addr add 10.77.0.2/32 dev otun0"));
        ASSERT_TRUE(sh("ip route add 198.51.100.0/24 dev otun0"));
        // Without nodad the address would stay tentative during duplicate address detection, and
        // connecting at once could fail.
        ASSERT_TRUE(sh("ip -6 addr add fd00:77::2/128 dev otun0 nodad"));
        ASSERT_TRUE(sh("ip -6 route add 2001:db8:77::/64 dev otun0"));
    }
    void TearDown() override {
        // ns_ is null when SetUp skipped the test, and gtest still calls TearDown then.
        if (ns_) ns_->leave();
    }

    // Read once, in SetUp, so a derived fixture has to set these in its constructor.
    NetstackLimits limits_;
    BufferBudget* budget_ = nullptr;
    std::unique_ptr<Netns> ns_;
    // Declared after ns_ and so destroyed before it: the threads stop and the device is released
    // before the namespace is deleted.
    Harness harness_;
};

// A budget that widens one window twice (64 KiB to 128 KiB to 256 KiB), and grants that
// come back soon.
class TunNetstackBudget : public TunNetstack {
protected:
    TunNetstackBudget() {
        budget_ = &shared_;
        limits_.windowIdleMs = 300;
    }
    // Exactly the cost of the two steps: 64 KiB to reach 128 and another 128 KiB to reach 256 make
    // 192. One fully widened flow therefore leaves nothing for the others.
    BufferBudget shared_{192 * 1024};
};

TEST_F(TunNetstack, LargeTransfersBothWaysArriveIntact) {
    Echo echo;
    auto app = harness_.runApp([&](Netstack&) { echo(harness_); });
    // Packets to the client fit the MTU, or are TCP segments the device cuts up.
    for (bool large : {false, true}) {
        // The switch is made on the stack thread, between batches, so it cannot change while a
        // packet is being handled.
        harness_.callWith([&](Netstack& s) {
            s.setLargeTcpOutput(large);
            return 0;
        });
        for (const char* ip : {"198.51.100.7", "2001:db8:77::7"}) {
            int fd = connectTo(ip, 7);
            ASSERT_GE(fd, 0) << ip;
            auto data = randomBytes(ip[0] == '1' ? 24 << 20 : 4 << 20, 1);
            auto got = roundTrip(fd, data);
            ::close(fd);
            EXPECT_EQ(got.size(), data.size()) << ip << " large " << large;
            // Compared through EXPECT_TRUE so that a mismatch does not print megabytes; the size
            // check above tells a cut-off transfer from a corrupted one.
            EXPECT_TRUE(got == data) << ip << " large " << large;
        }
    }
}

TEST_F(TunNetstack, ManyParallelConnectionsKeepTheirOwnBytes) {
    Echo echo;
    std::vector<std::pair<Endpoint, Endpoint>> seen;
    auto app = harness_.runApp([&](Netstack&) {
        for (auto& f : harness_.flows) {
            // Has to run before echo(), which creates the state entry. A flow without one is new,
            // so each is recorded once.
            if (!echo.state.count(f.get())) seen.emplace_back(f->source(), f->destination());
        }
        echo(harness_);
    });
    constexpr int count = 150;
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            // The port alone makes every destination unique, while the address repeats every 50
            // clients. Client 0 uses last octet 10 and port 1000; client 149 uses 10 + 49 = 59 and
            // port 1149, the two ends checked below.
            int fd = connectTo("198.51.100." + std::to_string(10 + i % 50), 1000 + i);
            if (fd < 0) return;
            // Length and seed both depend on i, so bytes delivered to the wrong connection cannot
            // compare equal.
            auto data = randomBytes(128 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            if (roundTrip(fd, data) == data) ++good;
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), count);
    // Every flow reported the address and port its client asked for.
    auto destinations = harness_.call([&] {
        std::set<std::string> d;
        for (auto& [src, dst] : seen) d.insert(dst.ip.toString() + ":" + std::to_string(dst.port));
        return d;
    });
    EXPECT_EQ(destinations.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(destinations.count("198.51.100.10:1000"));
    EXPECT_TRUE(destinations.count("198.51.100.59:1149"));
}

TEST_F(TunNetstack, ASlowReaderClosesTheWindowAndReadingReopensIt) {
    // These are captured by the app function and shared with the stack thread, so the test reads
    // or changes them only inside call().
    bool draining = false;
    std::size_t drained = 0, heldMax = 0;
    auto app = harness_.runApp([&](Netstack&) {
        for (auto& f : harness_.flows) {
            heldMax = std::max(heldMax, f->readable());
            if (draining) {
                Bytes buf(65536);
                while (std::size_t n = f->read(buf)) drained += n;
            }
        }
    });
    int fd = connectTo("198.51.100.8", 9);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Offers data for the given time and returns how much the kernel accepted. The socket is
    // non-blocking, so a full buffer leads to a poll of at most 20 ms and the deadline is still
    // met.
    auto pushFor = [&](std::chrono::milliseconds d) {
        std::size_t sent = 0;
        Bytes chunk(65536, 7);
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
        return sent;
    };
    std::size_t first = pushFor(std::chrono::milliseconds(1500));
    std::size_t held = harness_.call([&] { return heldMax; });
    // The stack holds at most its window, which a reader that never read did not widen;
    // the rest waits in the client's own buffers.
    EXPECT_GT(held, 32u * 1024);
    // With a first window of 64 KiB this allows 65536 + 11680 = 77216 bytes, the second part being
    // slack of eight full segments.
    EXPECT_LE(held, TcpFlow::firstWindow + 8 * 1460);
    EXPECT_LT(first, 16u << 20);
    harness_.call([&] { draining = true; return 0; });
    std::size_t second = pushFor(std::chrono::milliseconds(1500));
    // If 64 KiB were held, this asks for more than 256 KiB, which the client can only get rid of
    // if reading has opened the window again.
    EXPECT_GT(second, 4u * held);
    ::close(fd);
}

// A flow whose reader stalls keeps its first window while a fast one widens its own out of
// the budget; with the budget spent a third flow still moves; an idle grant comes back.
TEST_F(TunNetstackBudget, AStalledFlowTakesNoMoreWhileOthersStillMove) {
    constexpr int stalledPort = 2, fastPort = 3, thirdPort = 4;
    std::map<int, std::size_t> readBytes;
    auto app = harness_.runApp([&](Netstack&) {
        for (auto& f : harness_.flows) {
            // Leaving this flow unread is what stalls it; its bytes pile up until the window is
            // closed.
            if (f->destination().port == stalledPort) continue;
            Bytes buf(65536);
            while (std::size_t n = f->read(buf)) readBytes[f->destination().port] += n;
        }
    });
    // Gives an empty pointer when no flow has that port, while seen() needs a real one, so it is
    // used after the connection is made.
    auto flowAt = [&](int port) {
        return harness_.call([&] {
            for (auto& f : harness_.flows)
                if (f->destination().port == port) return f;
            return std::shared_ptr<TcpFlow>();
        });
    };
    struct Seen {
        std::size_t readable, window, grant, used;
    };
    auto seen = [&](const std::shared_ptr<TcpFlow>& f) {
        // Taken in a single call, so the four figures describe the same moment.
        return harness_.call([&] { return Seen{f->readable(), f->window(), f->windowGrant(), shared_.used()}; });
    };
    // Blocks until all bytes are accepted by the kernel; a smaller result means an error or the
    // socket's 30 second timeout.
    auto push = [](int fd, std::size_t bytes) {
        Bytes chunk(65536, 5);
        std::size_t sent = 0;
        while (sent < bytes) {
            ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    };

    int stalled = connectTo("198.51.100.8", stalledPort);
    ASSERT_GE(stalled, 0);
    ::fcntl(stalled, F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        Bytes chunk(65536, 7);
        if (::send(stalled, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) {
            pollfd p{stalled, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    auto s = seen(flowAt(stalledPort));
    EXPECT_GT(s.readable, 32u * 1024);
    EXPECT_LE(s.readable, TcpFlow::firstWindow + 8 * 1460);
    // No data was read from this flow, so its window was not widened and nothing was drawn from
    // the budget.
    EXPECT_EQ(s.grant, 0u);
    EXPECT_EQ(s.used, 0u);

    int fast = connectTo("198.51.100.8", fastPort);
    ASSERT_GE(fast, 0);
    EXPECT_EQ(push(fast, 16u << 20), 16u << 20);
    auto f = seen(flowAt(fastPort));
    // The first 64 KiB plus the whole 192 KiB budget.
    EXPECT_EQ(f.window, 256u * 1024);
    EXPECT_EQ(f.grant, shared_.limit());
    EXPECT_EQ(f.used, shared_.limit());

    // The fast flow keeps its grant by moving on while the third one runs.
    std::atomic<bool> thirdDone{false};
    // A pause of more than 300 ms would count as idle and return the grant, which the third flow
    // could then take.
    std::thread keepBusy([&] {
        while (!thirdDone) push(fast, 1 << 20);
    });
    int third = connectTo("198.51.100.8", thirdPort);
    ASSERT_GE(third, 0);
    EXPECT_EQ(push(third, 8u << 20), 8u << 20);
    // Sampled before thirdDone is set, while the fast flow is still busy and holding the budget.
    auto t = seen(flowAt(thirdPort));
    thirdDone = true;
    keepBusy.join();
    EXPECT_EQ(t.window, TcpFlow::firstWindow);
    EXPECT_EQ(t.grant, 0u);
    EXPECT_EQ(t.used, shared_.limit());
    bool allRead = false;
    // push() returns when the kernel has the bytes, which can be before the stack has read them,
    // so this polls for up to 4 seconds.
    for (int i = 0; i < 200 && !allRead; ++i) {
        allRead = harness_.call([&] { return readBytes[thirdPort] == (8u << 20); });
        if (!allRead) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(allRead);

    // Idle, the fast flow gives its grant back; the stalled one still holds no more.
    auto fastFlow = flowAt(fastPort);
    bool back = false;
    // Allows 5 seconds for a grant that falls idle after 300 ms, leaving room for the data still
    // in flight.
    for (int i = 0; i < 250 && !back; ++i) {
        back = seen(fastFlow).used == 0;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(seen(fastFlow).grant, 0u);
    EXPECT_LE(seen(flowAt(stalledPort)).readable, TcpFlow::firstWindow + 8 * 1460);
    ::close(stalled);
    ::close(fast);
    ::close(third);
}

TEST_F(TunNetstack, UdpRepliesComeFromTheAddressTheClientSentTo) {
    std::map<std::string, int> sessionsPerPeer;
    auto app = harness_.runApp([&](Netstack&) {
        for (auto& s : harness_.sessions) {
            while (s->pending()) {
                auto d = s->receive();
                // Reversing shows that the reply was made by the app function and is not the
                // request coming back: "query-0" returns as "0-yreuq".
                std::reverse(d.begin(), d.end());
                s->send(d);
            }
        }
    });
    for (const char* ip : {"198.51.100.53", "2001:db8:77::53"}) {
        bool v6 = ip[0] == '2';
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage to{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(5353);
            inet_pton(AF_INET6, ip, &a->sin6_addr);
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(5353);
            inet_pton(AF_INET, ip, &a->sin_addr);
            len = sizeof(*a);
        }
        // All three datagrams leave from one socket, so they share a source and a destination and
        // should land in the same session.
        for (int i = 0; i < 3; ++i) {
            std::string q = "query-" + std::to_string(i);
            ASSERT_EQ(::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                      static_cast<ssize_t>(q.size()));
            char buf[256];
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            // The socket is not connected, so the kernel passes on replies from any sender and the
            // checks below can see a wrong source address or port.
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            ASSERT_EQ(n, static_cast<ssize_t>(q.size())) << ip;
            std::reverse(q.begin(), q.end());
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), q);
            char text[64];
            if (v6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
                EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port), 5353);
            } else {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
                EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), 5353);
            }
            EXPECT_STREQ(text, ip);
        }
        ::close(fd);
    }
    // One session per source and destination pair.
    EXPECT_EQ(harness_.call([&] { return harness_.sessions.size(); }), 2u);
}

// No app function is set, so the replies come from the stack itself. ping is a child of this
// thread and inherits its namespace, which is why it needs no exec() prefix.
TEST_F(TunNetstack, PingsAreAnsweredAtOnce) {
    EXPECT_TRUE(sh("ping -c 2 -i 0.2 -W 5 198.51.100.200 >/dev/null"));
    EXPECT_TRUE(sh("ping -6 -c 2 -i 0.2 -W 5 2001:db8:77::200 >/dev/null"));
}

}  // namespace
}  // namespace orsan::proxy::tun
