/*
 * Resolves a host name to its IPv4 and IPv6 addresses through the system resolver, blocking until
 * it answers. The addresses keep the resolver's order without duplicates; a failed lookup gives an
 * empty optional.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/resolve.h"

namespace orsan::platform {

std::optional<std::vector<IpAddress>> resolveHost(const std::string& name) {
    static std::once_flag once;
    // Winsock must be started before the lookup; call_once keeps concurrent first callers from
    // doing it twice.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    std::u16string wname = utf8ToUtf16(name);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type named, an address is not listed again for each type.
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* result = nullptr;
    if (GetAddrInfoW(reinterpret_cast<const wchar_t*>(wname.c_str()), nullptr, &hints, &result) != 0) {
        return std::nullopt;
    }
    std::vector<IpAddress> out;
    for (ADDRINFOW* ai = result; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            // Other families are skipped, so a successful lookup can still give an empty list.
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    FreeAddrInfoW(result);
    return out;
}

}  // namespace orsan::platform
