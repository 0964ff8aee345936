/*
 * Loads a shared library by path, resolving its symbols at once and keeping it mapped for good.
 */
#include <dlfcn.h>

#include "platform/library.h"

namespace orsan::platform {

Failure loadLibraryByPath(const std::string& path) {
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) return std::nullopt;
    const char* reason = dlerror();
    return Error(path + ": " + (reason ? reason : "dlopen"));
}

}  // namespace orsan::platform
