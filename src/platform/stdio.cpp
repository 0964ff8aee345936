/*
 * Hands out standard input line by line from one buffer: readLine takes the bytes between begin_
 * and end_, and calls fill only when they hold no line feed.
 */
#include "platform/stdio.h"

#include <cstring>

namespace orsan::platform {

long readStdinSome(char* buffer, std::size_t size);

StdinLineReader::StdinLineReader(std::size_t bufferSize) : buffer_(bufferSize, '\0') {}

bool StdinLineReader::fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    long n = readStdinSome(buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
}

std::optional<std::string> StdinLineReader::readLine() {
    std::string line;
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const void* lf = std::memchr(start, '\n', end_ - begin_);
        if (lf) {
            std::size_t len = static_cast<const char*>(lf) - start + 1;
            line.append(start, len);
            begin_ += len;
            return line;
        }
        // A line longer than the buffer moves out of it piece by piece.
        line.append(start, end_ - begin_);
        // The copied bytes are dropped first, so that fill has the whole buffer to read into;
        // otherwise a full buffer would leave it no room.
        begin_ = end_ = 0;
        if (!fill()) return std::nullopt;
    }
}

}  // namespace orsan::platform
