#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netroute.h"

namespace orsan::test {

// A routing table and interface list made up by a test; install it with
// platform::ScopedNetwork. The table is delivered as the system would: size query first,
// then the rows in the 56-byte layout.
class FakeNetwork : public platform::NetworkSystem {
public:
    struct Route {
        std::string dest = "0.0.0.0";
        std::string mask = "0.0.0.0";
        std::string nextHop;
        std::uint32_t ifIndex = 0;
        std::uint32_t metric = 0;
    };

    void addInterface(const std::string& name, std::uint32_t index, bool up = true);
    void removeInterface(const std::string& name);
    void addDefaultRoute(const std::string& gw, std::uint32_t ifIndex, std::uint32_t metric);
    void addRoute(Route route);
    // What GetBestRoute answers: a gateway and interface, or an error code.
    void setBestRoute(const std::string& gw, std::uint32_t ifIndex);
    void failBestRoute(std::uint32_t code);

    // Deviations from a well-behaved system.
    std::optional<std::uint32_t> reportedSize;  // the size query reports this instead
    std::uint32_t tableCode = 0;                // the second table call fails with this
    std::optional<std::uint32_t> rowCount;      // written instead of the true row count
    // Called before every interface list is returned, with the number of earlier calls.
    std::function<void(FakeNetwork&, int call)> beforeInterfaces;

    // Destinations asked of GetBestRoute, dotted.
    std::vector<std::string> bestRouteQueries() const;
    int interfaceCalls() const;

    // The table bytes for rows: a row count and the rows.
    static std::vector<std::uint8_t> tableBytes(const std::vector<Route>& routes);

    std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size,
                                    bool sorted) override;
    std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t source,
                               std::array<std::uint8_t, platform::forwardRowSize>& row) override;
    std::vector<platform::NetInterface> netInterfaces() override;

private:
    mutable std::recursive_mutex mu_;
    std::vector<Route> routes_;
    std::vector<platform::NetInterface> interfaces_;
    std::uint32_t bestCode_ = 1231;  // ERROR_NETWORK_UNREACHABLE
    Route best_;
    std::vector<std::string> bestQueries_;
    int interfaceCalls_ = 0;
};

}  // namespace orsan::test
