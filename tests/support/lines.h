#pragma once
#include <string>

#include "platform/process.h"

namespace orsan::test {

// Reads up to and including the next line feed (or to the end of the output).
inline std::string readLine(platform::PipeReader& reader) {
    std::string line;
    char c;
    while (reader.read(&c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

}  // namespace orsan::test
