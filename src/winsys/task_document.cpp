/*
 * Builds the logon task's XML and turns it into the bytes of a UTF-16 file. taskDocument puts the
 * executable path through xmlEscape, which decodes UTF-8 strictly and replaces whatever XML can't
 * carry. Its result is still UTF-8 although the header says UTF-16, so it must go through
 * utf16leWithBom before it is written to disk.
 */
#include "base/text.h"
#include "winsys/autostart.h"

namespace orsan {

namespace {

constexpr char32_t replacement = 0xFFFD;

// One code point of valid UTF-8 at text[i]: its value and length, or length 0.
std::pair<char32_t, size_t> decode(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return {b, 1};
    size_t n;
    char32_t cp;
    // The smallest value that needs this length; anything below it is an overlong form.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // The sequence is cut off by the end of the text; checked before its further bytes are read.
    if (i + n > text.size()) return {0, 0};
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: D1 8F gives 0x11, then 0x11 << 6 | 0x0F = 0x44F,
        // the letter я.
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 AF would give 0x2F, below 0x80), values past Unicode's end and
    // surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

// The characters XML 1.0 allows: other control codes below 0x20, surrogates, U+FFFE and U+FFFF are
// out.
bool xmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The reverse of decode; expects a valid code point. U+FFFD, for example, becomes EF BF BD.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string xmlEscape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto [c, n] = decode(text, i);
        // Skips one byte only, so that decoding picks up again at the next one: C3 28 gives U+FFFD
        // and then an opening bracket.
        if (n == 0) {
            c = replacement;
            n = 1;
        }
        i += n;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            // Tab, line feed and carriage return go out as references, because a parser may
            // normalize the raw characters; a literal carriage return would be read as a line
            // feed.
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default: appendUtf8(out, xmlChar(c) ? c : replacement);
        }
    }
    return out;
}

// The SID goes in unescaped, twice: for the logon that triggers the task and for the account it
// runs as. PT5S delays the start by five seconds, and PT0S lifts the limit on running time,
// without which the scheduler would end a long-running program. The Author id of the principal and
// the Context of the actions must match.
std::string taskDocument(std::string_view command, std::string_view sid) {
    std::string s(sid);
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo>\n"
           "    <Description>Orsan VPN</Description>\n"
           "  </RegistrationInfo>\n"
           "  <Triggers>\n"
           "    <LogonTrigger>\n"
           "      <Enabled>true</Enabled>\n"
           "      <UserId>" + s + "</UserId>\n"
           "      <Delay>PT5S</Delay>\n"
           "    </LogonTrigger>\n"
           "  </Triggers>\n"
           "  <Principals>\n"
           "    <Principal id=\"Author\">\n"
           "      <UserId>" + s + "</UserId>\n"
           "      <LogonType>InteractiveToken</LogonType>\n"
           "      <RunLevel>HighestAvailable</RunLevel>\n"
           "    </Principal>\n"
           "  </Principals>\n"
           "  <Settings>\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           "    <StartWhenAvailable>true</StartWhenAvailable>\n"
           "    <Priority>5</Priority>\n"
           "  </Settings>\n"
           "  <Actions Context=\"Author\">\n"
           "    <Exec>\n"
           "      <Command>" + xmlEscape(command) + "</Command>\n"
           "    </Exec>\n"
           "  </Actions>\n"
           "</Task>\n";
}

std::string utf16leWithBom(std::string_view utf8) {
    std::u16string units = utf8ToUtf16(utf8);
    std::string out = "\xFF\xFE";
    for (char16_t u : units) {
        // Low byte first: я, 0x044F, is written as 4F 04.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace orsan
