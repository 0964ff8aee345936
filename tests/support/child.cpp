/*
 * Finds the test child executable by cutting the running binary's own path at its last slash or
 * backslash.
 */
#include "support/child.h"

#include "platform/process.h"

namespace orsan::test {

std::string testBinaryDir() {
    std::string self = platform::executablePath().value();
    return self.substr(0, self.find_last_of("/\\"));
}

std::string testChildPath() {
#ifdef _WIN32
    return testBinaryDir() + "\\orsan_test_child.exe";
#else
    return testBinaryDir() + "/orsan_test_child";
#endif
}

}  // namespace orsan::test
