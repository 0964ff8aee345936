#include "platform/process.h"

namespace orsan::platform {

namespace {

bool needsQuotes(const std::string& arg) {
    if (arg.empty()) return true;
    for (char c : arg)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
    return false;
}

// Backslashes are literal except right before a quote, where each pair becomes one
// backslash; so a run before a quote (or before the closing quote) is doubled.
void appendQuoted(std::string& out, const std::string& arg) {
    if (!needsQuotes(arg)) {
        out += arg;
        return;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
    // The program name is parsed without backslash rules: quotes around it suffice (a
    // path holds no quotes).
    std::string line;
    bool blank = program.find_first_of(" \t") != std::string::npos;
    if (blank) line += '"';
    line += program;
    if (blank) line += '"';
    for (const auto& arg : args) {
        line += ' ';
        appendQuoted(line, arg);
    }
    return line;
}

std::string PipeReader::readAll() {
    std::string out;
    char buf[65536];
    for (;;) {
        std::ptrdiff_t n = read(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace orsan::platform
