#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>

#include "proxy/http_message.h"

namespace http = orsan::proxy::http;

namespace {

// The exchange past the first head, in the inbound's order: requests one after another on
// one connection, each followed by the body its head announces; answers with any number
// of 1xx heads before the final one and its body.
void walkExchange(std::string_view text) {
    std::string_view rest = text;
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
        http::Parsed request = http::parseRequest(rest);
        if (request.Status != http::State::complete) break;
        auto body = http::requestBody(request.Message);
        if (!body) break;
        rest.remove_prefix(request.Message.Size);
        rest.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(body->Length, rest.size())));
        http::Parsed response = http::parseResponse(rest);
        while (response.Status == http::State::complete && response.Message.Status / 100 == 1 &&
               response.Message.Status != 101) {
            rest.remove_prefix(response.Message.Size);
            response = http::parseResponse(rest);
        }
        if (response.Status != http::State::complete) continue;
        auto framing = http::responseBody(response.Message, request.Message.Method);
        rest.remove_prefix(response.Message.Size);
        if (!framing || framing->Kind != http::Framing::length) break;
        rest.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(framing->Length, rest.size())));
    }
}

}  // namespace

// Everything the HTTP inbound does with a client's or an upstream's head, and with the
// stream of an exchange behind it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    walkExchange(text);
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
