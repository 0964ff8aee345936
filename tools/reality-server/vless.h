#pragma once
#include <string_view>

#include "options.h"
#include "tls.h"

namespace rs {

struct VlessRequest {
    Uuid ID{};
    std::string Flow;
    unsigned Command = 0;  // 1 TCP, 2 UDP, 3 Mux, 4 Reverse
    std::uint16_t Port = 0;
    std::string Host;  // IP literal or domain
};

enum class Parse { NeedMore, Bad, Done };

// Parses the request header at the start of data; consumed = header length when Done.
Parse parseVlessRequest(std::string_view data, VlessRequest& request, std::size_t& consumed,
                        std::string& why);

// Serves one VLESS connection on an established TLS session.
void serveVless(TlsConnection& tls, const Options& options);

}  // namespace rs
