#include "engine/driver_library.h"

#include "base/format.h"
#include "engine/texts.h"
#include "platform/held_file.h"
#include "platform/library.h"
#include "platform/protected_folder.h"

namespace orsan::embedded {
extern const unsigned char wintunImage[];
extern const std::size_t wintunImage_size;
}  // namespace orsan::embedded

namespace orsan {

Failure installVerifiedLibrary(const std::string& path, std::string_view image,
                               const std::function<Failure(const std::string&)>& load) {
    auto held = platform::HeldFile::holdIfSame(path, image);
    if (!held) {
        auto made = platform::HeldFile::create(path, image, 420);
        if (!made) return Error::driver(Error(sformat(texts::driverNotSaved, made.error())));
        held = std::move(made.value());
    }
    // By the name the system gives the file that was checked, so no link can stand between.
    if (Failure f = load(held->finalPath())) return Error::driver(Error(sformat(texts::driverNotLoaded, *f)));
    return std::nullopt;
}

Failure installDriverLibrary() {
#ifdef _WIN32
    std::string_view image(reinterpret_cast<const char*>(embedded::wintunImage), embedded::wintunImage_size);
    // Not the data directory: that one is the unelevated user's to redirect.
    auto folder = platform::ProtectedFolder::open();
    if (!folder) return Error::driver(Error(sformat(texts::driverNotSaved, folder.error())));
    return installVerifiedLibrary(folder->file("wintun.dll"), image, platform::loadLibraryByPath);
#else
    return std::nullopt;
#endif
}

}  // namespace orsan
