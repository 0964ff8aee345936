/*
 * Thin wrappers over the raw standard input and output descriptors and process exit, with no
 * buffering between.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/stdio.h"

namespace orsan::platform {

long readStdinSome(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(0, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool writeStdout(std::string_view data) {
    // One attempt only: a partial or interrupted write returns false.
    ssize_t n = ::write(1, data.data(), data.size());
    return n == static_cast<ssize_t>(data.size());
}

// Skips atexit handlers, static destructors and the flushing of stdio buffers.
void exitNow(int status) { ::_exit(status); }

}  // namespace orsan::platform
