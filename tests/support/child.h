#pragma once
#include <string>

namespace orsan::test {

// The test child executable beside the running test binary.
std::string testChildPath();

// The folder of the running test binary.
std::string testBinaryDir();

}  // namespace orsan::test
