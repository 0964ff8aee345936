/*
 * Encodes and decodes the lines that parent and engine child exchange, and decides which new
 * sockets get bound to an interface. The functions do no input or output and keep no state, so
 * reading, writing and storing the index are left to the callers. Malformed input gives an empty
 * result instead of an exception.
 */
#include "engine/protocol.h"

#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "base/text.h"
#include "engine/texts.h"

namespace orsan {

std::string encodeStartLine(const engineStart& start) {
    nlohmann::ordered_json j;
    j["config"] = start.Config;
    j["if"] = start.If;
    // Line feeds inside the config are escaped by the dump, so the one added here is the only raw
    // one and ends the message. The replace handler keeps invalid UTF-8 from throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<engineStart> decodeStartLine(std::string_view line) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    engineStart start;
    // A null document gives the defaults, an empty config and index 0, just as missing or null
    // keys do.
    if (j.is_null()) return start;
    if (!j.is_object()) return std::nullopt;
    if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        start.Config = it->get<std::string>();
    }
    if (auto it = j.find("if"); it != j.end() && !it->is_null()) {
        // A literal -0 parses as a signed integer and counts as 0, while -1 and 2.0 are refused.
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v > 0xFFFFFFFFu) return std::nullopt;
            start.If = static_cast<std::uint32_t>(v);
        } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
            start.If = 0;
        } else {
            return std::nullopt;
        }
    }
    return start;
}

std::string answerLine(std::string_view text) {
    std::string line(text);
    // The reader stops at the first line feed, so one inside the text would cut the answer short.
    for (char& c : line)
        if (c == '\n') c = ' ';
    line += '\n';
    return line;
}

Failure interpretAnswer(std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line == "OK") return std::nullopt;
    if (startsWith(line, "DRIVER ")) return Error::driver(Error(std::string(line.substr(7))));
    // Nothing was written before the output ended.
    if (line.empty()) return Error(std::string(texts::engineDiedUnexpectedly));
    if (startsWith(line, "ERR ")) return Error(std::string(line.substr(4)));
    return Error(std::string(line));
}

std::optional<std::uint32_t> scanInterfaceUpdate(std::string_view line) {
    if (!startsWith(line, "if")) return std::nullopt;
    size_t i = 2;
    size_t blanks = i;
    // Blanks are white space other than the line feed.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                               line[i] == '\v' || line[i] == '\f'))
        ++i;
    // At least one blank is required, so "if7" does not match.
    if (i == blanks) return std::nullopt;
    size_t digits = i;
    std::uint64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
        // Checked at each digit, so the 64-bit value cannot overflow however long the number is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
        ++i;
    }
    if (i == digits) return std::nullopt;
    // Whatever follows the digits is ignored: "if 12 x" gives 12.
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> bindingFor(std::string_view address, std::uint32_t realIf) {
    std::string host, port;
    if (!splitHostPort(address, host, port)) return std::nullopt;
    if (realIf == 0) return std::nullopt;
    auto ip = IpAddress::parse(host);
    // A host name does not parse as an address, so its socket stays unbound.
    if (!ip) return std::nullopt;
    auto v4 = ip->ipv4();
    if (!v4 || (*v4)[0] == 127) return std::nullopt;
    return realIf;
}

}  // namespace orsan
