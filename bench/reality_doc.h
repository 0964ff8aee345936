// The engine document of the REALITY measures: an HTTP inbound and one VLESS outbound
// over REALITY to the test server on loopback.
#pragma once
#include <string>

#include "base/format.h"

namespace bench {

inline const char* const kRealityUser = "00112233-4455-6677-8899-aabbccddeeff";

inline std::string realityEngineDoc(int serverPort, const std::string& publicKey, const std::string& flow) {
    return orsan::sformat(
        R"({"log":{"loglevel":"warning","access":"none","error":"none"},)"
        R"("inbounds":[{"tag":"http","listen":"127.0.0.1","port":1,"protocol":"http"}],)"
        R"("outbounds":[{"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
        R"("users":[{"id":"%s","flow":"%s","encryption":"none","level":8}]}]},"streamSettings":{"network":"tcp",)"
        R"("security":"reality","realitySettings":{"serverName":"www.example.com","publicKey":"%s","shortId":"ab"}}}],)"
        R"("routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"v"}]}})",
        serverPort, kRealityUser, flow, publicKey);
}

// The test server's --user value for the flow.
inline std::string realityUserFlag(const std::string& flow) {
    return flow.empty() ? std::string(kRealityUser) : std::string(kRealityUser) + "," + flow;
}

}  // namespace bench
