#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HTTP/1.x message heads for the HTTP inbound: parsing of untrusted bytes, hop-by-hop
// header handling and serialisation. No I/O.
namespace orsan::proxy::http {

inline constexpr std::size_t maxHeadSize = 65536;

struct Header {
    std::string Name;
    std::string Value;
};

struct Head {
    std::string Method;   // request
    std::string Target;   // request
    std::string Version;  // "HTTP/1.0" or "HTTP/1.1"
    int Status = 0;       // response
    std::string Reason;   // response
    std::vector<Header> Headers;
    std::size_t Size = 0;  // bytes of the head, blank line included

    // The first header of that name (any case), or null.
    const std::string* find(std::string_view name) const;
    // A comma-separated header of that name lists the token (any case).
    bool hasToken(std::string_view name, std::string_view token) const;
};

enum class State { complete, incomplete, malformed };

struct Parsed {
    State Status = State::incomplete;
    Head Message;
    std::string Problem;  // for malformed
};

Parsed parseRequest(std::string_view data);
Parsed parseResponse(std::string_view data);

// Message body framing: a length, chunked, or (responses only) up to the end of the stream.
enum class Framing { none, length, chunked, untilClose };
struct Body {
    Framing Kind = Framing::none;
    std::uint64_t Length = 0;
};
// Requests: Content-Length or none; std::nullopt when the framing is contradictory.
std::optional<Body> requestBody(const Head& head);
std::optional<Body> responseBody(const Head& head, std::string_view requestMethod);

struct Authority {
    std::string Host;  // IPv6 without brackets
    std::uint16_t Port = 0;
};
// "host", "host:port", "[v6]:port"; a missing port takes defaultPort.
std::optional<Authority> parseAuthority(std::string_view text, std::uint16_t defaultPort);

struct AbsoluteTarget {
    Authority Where;
    std::string HostHeader;  // the authority as written
    std::string Path;        // origin form: path and query, at least "/"
};
// "http://host[:port]/path?query" (also https); anything else is not absolute.
std::optional<AbsoluteTarget> parseAbsolute(std::string_view target);

// Drops hop-by-hop headers and every header that Connection names.
void removeHopByHop(std::vector<Header>& headers);

std::string serialize(std::string_view startLine, const std::vector<Header>& headers);

// A fixed response that ends the connection.
std::string closingResponse(int status, std::string_view reason);

}  // namespace orsan::proxy::http
