#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/http_message.h"

namespace http = orsan::proxy::http;

// Everything the HTTP inbound does with a client's or an upstream's head.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    http::Parsed request = http::parseRequest(text);
    if (request.Status == http::State::complete) {
        http::Head& head = request.Message;
        if (head.Size > text.size()) __builtin_trap();
        http::requestBody(head);
        http::parseAuthority(head.Target, 80);
        if (auto target = http::parseAbsolute(head.Target)) {
            if (target->Path.empty() || target->Path.front() != '/') __builtin_trap();
        }
        http::removeHopByHop(head.Headers);
        http::serialize(head.Method + " / HTTP/1.1", head.Headers);
    }
    http::Parsed response = http::parseResponse(text);
    if (response.Status == http::State::complete) {
        http::responseBody(response.Message, "GET");
        http::removeHopByHop(response.Message.Headers);
    }
    return 0;
}
