#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orsan {

// Puts the image at path (in a folder only administrators can change) and loads it from
// there. The file is made anew when its content differs, links never followed, then held
// open against writing and deletion and compared whole through that handle, and loaded by
// the name the system gives that handle, until the load has returned. Every error is a
// driver error.
Failure installVerifiedLibrary(const std::string& path, std::string_view image,
                               const std::function<Failure(const std::string&)>& load);

// The embedded driver library into the protected folder ("OrsanVPN" in the machine's
// program files), loaded by its full path. Nothing to do where the TUN device needs no
// library.
Failure installDriverLibrary();

}  // namespace orsan
