/*
 * Parses HTTP/1.x request and response heads from raw bytes, works out where the body ends, splits
 * authorities and absolute targets, and writes heads back out. Parsing cuts the input into lines,
 * checks the first one, then validates and copies the header lines, so a result owns its strings
 * and does not depend on the input buffer. No state is kept between calls: after incomplete, the
 * caller parses again with the whole buffer plus the new bytes. After complete, Message.Size tells
 * where the body starts, and the framing functions read the Head just filled.
 */
#include "proxy/http_message.h"

#include <algorithm>
#include <cctype>

namespace orsan::proxy::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The cast matters: a byte of 0x80 or above may be a negative char, which isalnum must not be
// given.
bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Strips spaces and tabs but no other blanks, so a stray carriage return stays in a header value
// and fails the control character check in headers.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits the head into lines; complete once a blank line is found.
State lines(std::string_view data, std::vector<std::string_view>& out, std::size_t& size) {
    // The views put into out point into data and are valid only as long as its buffer. Unless the
    // result is complete, size is left untouched and out may hold the lines seen so far.
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            // Reached only while no blank line has been found, so body bytes that follow a
            // finished head in the same buffer do not count towards the limit.
            return data.size() > maxHeadSize ? State::malformed : State::incomplete;
        }
        // nl + 1 is the length up to and including this newline: one at index 65535 makes exactly
        // 65536 bytes and passes, one at 65536 fails.
        if (nl + 1 > maxHeadSize) return State::malformed;
        std::string_view line = data.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        // A blank first line also completes, with out empty, which is why both parsers test for
        // that. For "GET / HTTP/1.1" with CRLF endings, size becomes 14 + 2 + 2 = 18.
        if (line.empty()) {
            size = pos;
            return State::complete;
        }
        out.push_back(line);
    }
}

bool headers(const std::vector<std::string_view>& ls, Head& head, std::string& problem) {
    // Starts at 1 because ls[0] is the request or status line. front() below needs no check, since
    // lines stores no empty line.
    for (std::size_t i = 1; i < ls.size(); ++i) {
        std::string_view line = ls[i];
        if (line.front() == ' ' || line.front() == '\t') {
            problem = "folded header";
            return false;
        }
        std::size_t colon = line.find(':');
        // The token check also refuses an empty name and a space before the colon, as in "Host :
        // a".
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            problem = "bad header line";
            return false;
        }
        std::string_view value = trim(line.substr(colon + 1));
        for (char c : value) {
            // The cast lets bytes from 0x80 up pass; as negative chars they would compare below
            // 0x20. Tabs inside a value are allowed.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                problem = "control character in header";
                return false;
            }
        }
        head.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return true;
}

bool version(std::string_view v) {
    return v == "HTTP/1.1" || v == "HTTP/1.0";
}

// Builds a fresh result, so fields and headers stored before the error was found do not reach the
// caller.
Parsed malformed(std::string problem) {
    Parsed p;
    p.Status = State::malformed;
    p.Problem = std::move(problem);
    return p;
}

// The 18-digit limit keeps the sum below 10^18, which fits in 64 bits, so the loop cannot
// overflow. Leading zeros count as digits; signs, blanks and commas are refused.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

// Content-Length, all copies agreeing; nullopt when absent, error flag when invalid.
std::optional<std::uint64_t> contentLength(const Head& head, bool& bad) {
    // Copies are compared as numbers, so "5" and "05" agree, while a single value "5, 5" is
    // invalid. bad is set but not cleared here: the caller starts it at false and tests it before
    // reading nullopt as absent.
    std::optional<std::uint64_t> length;
    for (const auto& h : head.Headers) {
        if (!iequals(h.Name, "Content-Length")) continue;
        auto n = decimal(h.Value);
        if (!n || (length && *length != *n)) {
            bad = true;
            return std::nullopt;
        }
        length = n;
    }
    return length;
}

}  // namespace

// The pointer refers into Headers, so it ends with any change that moves or removes the elements.
const std::string* Head::find(std::string_view name) const {
    for (const auto& h : Headers) {
        if (iequals(h.Name, name)) return &h.Value;
    }
    return nullptr;
}

// Searches all headers of that name, not just the first. List elements must match whole: "gzip,
// chunked" lists chunked, "chunked;x" does not.
bool Head::hasToken(std::string_view name, std::string_view token) const {
    for (const auto& h : Headers) {
        if (!iequals(h.Name, name)) continue;
        std::string_view v = h.Value;
        while (!v.empty()) {
            std::size_t comma = v.find(',');
            if (iequals(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

Parsed parseRequest(std::string_view data) {
    std::vector<std::string_view> ls;
    Parsed p;
    p.Status = lines(data, ls, p.Message.Size);
    if (p.Status == State::malformed) return malformed("header too large");
    if (p.Status == State::incomplete) {
        // A first line that cannot become a request line need not wait for more bytes.
        if (!data.empty() && !isTokenChar(data.front())) return malformed("bad request line");
        return p;
    }
    if (ls.empty()) return malformed("empty request line");
    std::string_view first = ls[0];
    std::size_t s1 = first.find(' ');
    // Without a first space s2 becomes npos too, so the next test covers both. In "GET /a
    // HTTP/1.1" the spaces are at 3 and 6, and the target is the 6 - 3 - 1 = 2 characters from
    // index 4. A third space is refused.
    std::size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || first.find(' ', s2 + 1) != std::string_view::npos) {
        return malformed("bad request line");
    }
    std::string_view method = first.substr(0, s1), target = first.substr(s1 + 1, s2 - s1 - 1),
                     ver = first.substr(s2 + 1);
    if (!isToken(method) || target.empty() || !version(ver)) return malformed("bad request line");
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return malformed("bad request target");
    }
    p.Message.Method = std::string(method);
    p.Message.Target = std::string(target);
    p.Message.Version = std::string(ver);
    if (!headers(ls, p.Message, p.Problem)) return malformed(p.Problem);
    return p;
}

Parsed parseResponse(std::string_view data) {
    std::vector<std::string_view> ls;
    Parsed p;
    p.Status = lines(data, ls, p.Message.Size);
    if (p.Status == State::malformed) return malformed("header too large");
    if (p.Status == State::incomplete) return p;
    if (ls.empty()) return malformed("empty status line");
    std::string_view first = ls[0];
    // The shortest valid line is "HTTP/1.1 200": version in 0 to 7, a space at 8, the code in 9 to
    // 11. A space must stand at 12 if the line goes on, and the reason starts at 13; it may be
    // empty.
    if (first.size() < 12 || !version(first.substr(0, 8)) || first[8] != ' ') return malformed("bad status line");
    std::string_view code = first.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), ::isdigit) || (first.size() > 12 && first[12] != ' ')) {
        return malformed("bad status line");
    }
    p.Message.Version = std::string(first.substr(0, 8));
    p.Message.Status = std::stoi(std::string(code));
    // Three digits can still give a value such as 099, which is no status. There is no upper bound
    // besides 999.
    if (p.Message.Status < 100) return malformed("bad status code");
    p.Message.Reason = first.size() > 13 ? std::string(first.substr(13)) : std::string();
    if (!headers(ls, p.Message, p.Problem)) return malformed(p.Problem);
    return p;
}

std::optional<Body> requestBody(const Head& head) {
    bool bad = false;
    auto length = contentLength(head, bad);
    // bad has to be tested first, because length is then empty and would look like a missing
    // header.
    if (bad) return std::nullopt;
    if (head.find("Transfer-Encoding")) {
        // Two framings would put the end of the body in two different places, so neither is
        // chosen. A Content-Length of 0 further down yields none, not a length of zero.
        if (length) return std::nullopt;
        return Body{Framing::chunked, 0};
    }
    if (length && *length > 0) return Body{Framing::length, *length};
    return Body{};
}

std::optional<Body> responseBody(const Head& head, std::string_view requestMethod) {
    // These responses carry no body whatever their headers say, so this comes before the headers
    // are read: a reply to HEAD with Content-Length 500 is followed by no body bytes. The method
    // is compared case-sensitively.
    if (requestMethod == "HEAD" || head.Status / 100 == 1 || head.Status == 204 || head.Status == 304) {
        return Body{};
    }
    bool bad = false;
    auto length = contentLength(head, bad);
    if (bad) return std::nullopt;
    if (const std::string* te = head.find("Transfer-Encoding")) {
        if (length) return std::nullopt;
        if (head.hasToken("Transfer-Encoding", "chunked")) return Body{Framing::chunked, 0};
        (void)te;
        return Body{Framing::untilClose, 0};
    }
    if (length) return Body{*length ? Framing::length : Framing::none, *length};
    // With neither header, only the end of the stream marks the end of the body.
    return Body{Framing::untilClose, 0};
}

std::optional<Authority> parseAuthority(std::string_view text, std::uint16_t defaultPort) {
    Authority a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and rest is ":8080".
        a.Host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
        if (a.Host.find(':') == std::string::npos) return std::nullopt;
    } else {
        std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            // A second colon outside brackets, as in a bare IPv6 address, leaves it unclear where
            // the port starts, so it is refused.
            if (text.find(':') != colon) return std::nullopt;
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
            text = text.substr(0, colon);
        }
        a.Host = std::string(text);
        for (char c : a.Host) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
                return std::nullopt;
            }
        }
    }
    if (a.Host.empty() || a.Host.size() > 255) return std::nullopt;
    // An empty port here means that no colon was given, since "host:" has already been refused.
    if (port.empty()) {
        a.Port = defaultPort;
    } else {
        auto n = decimal(port);
        // The range check must come before the cast, which would turn 65616 into 80.
        if (!n || *n == 0 || *n > 65535) return std::nullopt;
        a.Port = static_cast<std::uint16_t>(*n);
    }
    return a;
}

std::optional<AbsoluteTarget> parseAbsolute(std::string_view target) {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view name = target.substr(0, scheme);
    std::uint16_t defaultPort;
    if (iequals(name, "http")) defaultPort = 80;
    else if (iequals(name, "https")) defaultPort = 443;
    else return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Drops user information up to the last '@', so HostHeader does not contain it either.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto where = parseAuthority(authority, defaultPort);
    if (!where) return std::nullopt;
    AbsoluteTarget t;
    t.Where = *where;
    t.HostHeader = std::string(authority);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    t.Path.reserve(path.size() + 1);
    if (path.empty() || path.front() != '/') t.Path += '/';
    t.Path.append(path);
    return t;
}

void removeHopByHop(std::vector<Header>& headers) {
    // Holds copies rather than views, because remove_if moves headers while hop is still comparing
    // against these names.
    std::vector<std::string> named;
    for (const auto& h : headers) {
        if (!iequals(h.Name, "Connection")) continue;
        std::string_view v = h.Value;
        while (!v.empty()) {
            std::size_t comma = v.find(',');
            std::string_view token = trim(v.substr(0, comma));
            if (!token.empty()) named.emplace_back(token);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    static const char* fixed[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                  "Proxy-Authorization", "TE", "Trailer", "Trailers", "Transfer-Encoding",
                                  "Upgrade"};
    auto hop = [&](const Header& h) {
        for (const char* f : fixed) {
            if (iequals(h.Name, f)) return true;
        }
        for (const auto& n : named) {
            if (iequals(h.Name, n)) return true;
        }
        return false;
    };
    headers.erase(std::remove_if(headers.begin(), headers.end(), hop), headers.end());
}

// Writes names and values as they are, so they must hold no line breaks; headers accepted by the
// parsers fulfil that. startLine comes without its line ending.
std::string serialize(std::string_view startLine, const std::vector<Header>& headers) {
    std::string out(startLine);
    out += "\r\n";
    for (const auto& h : headers) {
        out += h.Name;
        out += ": ";
        out += h.Value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string closingResponse(int status, std::string_view reason) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out.append(reason);
    // The zero length tells the client that no body follows, so it need not wait for the close to
    // see the end.
    out += "\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
    return out;
}

}  // namespace orsan::proxy::http
