#pragma once
#include <string>

#include "base/error.h"

namespace orsan::platform {

// Loads a library by its full path and keeps it for the life of the process; on Windows
// the libraries it imports come from the system directory only. The error names the path
// and the system's reason.
Failure loadLibraryByPath(const std::string& path);

}  // namespace orsan::platform
