#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The line protocol between the tray and its engine child.
namespace orsan {

struct engineStart {
    std::string Config;
    std::uint32_t If = 0;
};

// Compact JSON with the keys "config", "if", then a line feed.
std::string encodeStartLine(const engineStart& start);

// Decodes one start line (its line feed included). None for anything that is not exactly
// one JSON object (or null) with a text "config" and an "if" in 0..4294967295.
std::optional<engineStart> decodeStartLine(std::string_view line);

// The engine's answer as it goes on the wire: line feeds become blanks, one line feed ends it.
std::string answerLine(std::string_view text);

// The supervisor's reading of the answer line (white space at both ends already
// irrelevant): none for "OK", otherwise the error it stands for.
Failure interpretAnswer(std::string_view line);

// "if N" update lines; none when the line does not match.
std::optional<std::uint32_t> scanInterfaceUpdate(std::string_view line);

// The interface index that a new socket to this "host:port" must be bound to, or none:
// only IPv4 (or IPv4-mapped) literals outside 127/8, and only while an index is set.
std::optional<std::uint32_t> bindingFor(std::string_view address, std::uint32_t realIf);

}  // namespace orsan
