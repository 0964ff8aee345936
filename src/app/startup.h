#pragma once
#include <string>
#include <vector>

namespace orsan {

// True when the first argument selects the engine role.
bool isEngineRole(const std::vector<std::string>& args);

// The program after the command line has been split; args excludes the program name.
int programMain(const std::vector<std::string>& args);

}  // namespace orsan
