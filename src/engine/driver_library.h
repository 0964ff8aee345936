#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orsan {

// Puts the image at path and loads it from there. The file is rewritten when its content
// differs, then held open against writing and deletion and compared whole through that
// handle until the load has returned: the folder is writable by the user's unelevated
// programs, and this process runs elevated. Every error is a driver error.
Failure installVerifiedLibrary(const std::string& path, std::string_view image,
                               const std::function<Failure(const std::string&)>& load);

// The embedded driver library into the data directory, loaded by its full path. Nothing
// to do where the TUN device needs no library.
Failure installDriverLibrary();

}  // namespace orsan
