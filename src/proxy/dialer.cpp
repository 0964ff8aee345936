#include "proxy/dialer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "proxy/error_log.h"
#include "proxy/texts.h"

namespace orsan::proxy {
namespace {

using Controls = std::vector<DialerControl>;

std::mutex controlsMu;
std::atomic<std::uint64_t> networkChanges{0};
std::shared_ptr<const Controls> controls = std::make_shared<Controls>();

// The lock covers only the copying of the pointer, so hooks run without it and may register
// further hooks themselves.
std::shared_ptr<const Controls> currentControls() {
    std::lock_guard lock(controlsMu);
    return controls;
}

// Lends the handle to a callback without owning it: nothing here closes the socket.
class HandleConn : public RawConn {
public:
    explicit HandleConn(RawSocket handle) : handle_(handle) {}
    Failure control(const std::function<void(RawSocket)>& fn) const override {
        fn(handle_);
        return {};
    }

private:
    RawSocket handle_;
};

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
    auto a = ep.address();
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

long long wholeSeconds(std::chrono::milliseconds d) {
    // Rounds up, so 1500 ms is shown as 2 seconds and a limit under one second does not show as 0.
    return (d.count() + 999) / 1000;
}

asio::ip::address toAsio(const IpAddress& ip) {
    if (auto v4 = ip.ipv4(); v4 && !ip.v6) return asio::ip::address_v4(*v4);
    return asio::ip::address_v6(ip.bytes);
}

}  // namespace

// Builds a new list and swaps the pointer, so a list already handed out by currentControls never
// changes. Hooks run in the order they were registered.
Failure registerDialerController(DialerControl control) {
    std::lock_guard lock(controlsMu);
    auto next = std::make_shared<Controls>(*controls);
    next->push_back(std::move(control));
    controls = std::move(next);
    return {};
}

void networkChanged() { ++networkChanges; }

std::uint64_t networkGeneration() { return networkChanges.load(); }

void Dialer::control(std::string_view network, std::string_view address, RawSocket handle,
                     std::uint32_t sessionID) const {
    HandleConn conn(handle);
    for (const auto& c : *currentControls()) {
        // A failing hook is only logged: the remaining hooks still run and the dial goes on.
        if (Failure f = c(network, address, conn)) {
            log_.warning(sessionID, sformat(texts::hookFailed, network, address, *f));
        }
    }
}

Task<Result<asio::ip::tcp::socket>> Dialer::dialTcp(Executor exec, Destination to,
                                                    std::uint32_t sessionID) const {
    using asio::ip::tcp;
    std::vector<tcp::endpoint> endpoints;
    if (to.IP) {
        endpoints.emplace_back(toAsio(*to.IP), to.Port);
    } else {
        tcp::resolver resolver(exec);
        auto [ec, results] =
            co_await resolver.async_resolve(to.Domain, std::to_string(to.Port), noThrow);
        if (ec) co_return Error(sformat(texts::resolveFailed, to.Domain, ec.message()));
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    // Reported when the resolver succeeds but returns no addresses, as the loop then does not run.
    std::error_code last = asio::error::host_not_found;
    bool timedOut = false;
    for (const auto& ep : endpoints) {
        tcp::socket socket(exec);
        std::error_code ec;
        socket.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        control(ep.address().is_v4() ? "tcp4" : "tcp6", endpointText(ep),
                static_cast<RawSocket>(socket.native_handle()), sessionID);
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(exec, limits_.Connect);
        // Whichever finishes first cancels the other; index 1 means the timer won. The limit holds
        // for each address, so a name with three addresses may take three times as long.
        auto r = co_await (socket.async_connect(ep, noThrow) || timer.async_wait(noThrow));
        if (r.index() == 1) {
            timedOut = true;
            continue;
        }
        auto [cec] = std::get<0>(r);
        if (!cec) {
            socket.set_option(tcp::no_delay(true), ec);
            co_return std::move(socket);
        }
        last = cec;
        timedOut = false;
        // An aborted connect means the dial was cancelled, so the other addresses are not tried.
        if (cec == asio::error::operation_aborted) break;
    }
    if (timedOut) {
        co_return Error(sformat(texts::connectTimeout, to.toString(), wholeSeconds(limits_.Connect)));
    }
    co_return Error(sformat(texts::dialFailed, to.toString(), last.message()));
}

Result<asio::ip::udp::socket> Dialer::openUdp(Executor exec, bool v6, std::uint32_t sessionID) const {
    using asio::ip::udp;
    udp::socket socket(exec);
    std::error_code ec;
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return Error(ec.message());
    control(v6 ? "udp6" : "udp4", v6 ? "[::]:0" : "0.0.0.0:0",
            static_cast<RawSocket>(socket.native_handle()), sessionID);
    // Port 0 lets the system pick a free one. Binding comes after the hooks, so they can still set
    // options that must precede it.
    socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) return Error(ec.message());
    return socket;
}

}  // namespace orsan::proxy
