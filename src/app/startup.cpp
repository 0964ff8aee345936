#include "app/startup.h"

namespace orsan {

bool isEngineRole(const std::vector<std::string>& args) {
    return !args.empty() && args[0] == "--engine";
}

int programMain(const std::vector<std::string>& args) {
    if (isEngineRole(args)) {
        // The engine host is not built yet.
        return 1;
    }
    return 0;
}

}  // namespace orsan
