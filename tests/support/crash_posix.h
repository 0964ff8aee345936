#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orsan::test {

// Runs the test child with args under ptrace. Once the child has stopped itself before its
// operation, it is killed as it enters its n-th system call from there (counting from 0),
// so that call and all after it never happen. True: killed there; false: it finished with
// status 0 before; none: it failed in another way.
std::optional<bool> killChildAtSystemCall(const std::vector<std::string>& args, int n);

}  // namespace orsan::test
