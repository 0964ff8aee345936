#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orsan::test {

// Runs the test child with args under ptrace. Once the child has stopped itself before its
// operation, it is killed as it enters its n-th system call from there (counting from 0),
// so that call and all after it never happen. True: killed there; false: it finished with
// status 0 before; none: it failed in another way.
std::optional<bool> killChildAtSystemCall(const std::vector<std::string>& args, int n);

// The test child with args killed before each of its system calls in turn, until it
// finishes. Before each run reset puts the old state in place; after it, isOld looks at
// what is left: true for the old state, otherwise it checks the new one itself. Both must
// turn up.
void expectOldOrNewAtEverySystemCall(const std::vector<std::string>& args, const std::function<void()>& reset,
                                     const std::function<bool(int step)>& isOld);

}  // namespace orsan::test
