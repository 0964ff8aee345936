#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orsan::platform {

// Reads lines from standard input through one buffer, so that bytes behind one line stay
// for the next read.
class StdinLineReader {
public:
    explicit StdinLineReader(std::size_t bufferSize = 65536);

    // The next line with its line feed; none at the end of input or on a read error. A
    // last piece without a line feed is not a line.
    std::optional<std::string> readLine();

private:
    bool fill();

    std::string buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// Writes data to standard output in one write call.
bool writeStdout(std::string_view data);

// Ends the process at once, without running any clean-up.
[[noreturn]] void exitNow(int status);

}  // namespace orsan::platform
