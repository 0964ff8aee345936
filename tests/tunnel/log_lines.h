/*
 * Reads the log file back as a list of messages for tests to compare; a missing log gives an empty
 * list.
 */
#pragma once
#include <string>
#include <vector>

#include "platform/datadir.h"
#include "platform/files.h"

namespace orsan::test {

// The log's messages without their time stamps.
inline std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::string text = platform::readWholeFile(logPath()).value_or("");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        // The stamp takes 20 characters; lines no longer than that stay whole.
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
}

}  // namespace orsan::test
