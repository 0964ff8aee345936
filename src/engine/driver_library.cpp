#include "engine/driver_library.h"

#include "base/format.h"
#include "engine/texts.h"
#include "platform/datadir.h"
#include "platform/held_file.h"
#include "platform/library.h"

namespace orsan::embedded {
extern const unsigned char wintunImage[];
extern const std::size_t wintunImage_size;
}  // namespace orsan::embedded

namespace orsan {

Failure installVerifiedLibrary(const std::string& path, std::string_view image,
                               const std::function<Failure(const std::string&)>& load) {
    auto held = platform::HeldFile::holdIfSame(path, image);
    if (!held) {
        held = platform::HeldFile::create(path, image, 420);
        if (!held) return Error::driver(Error(sformat(texts::driverNotSaved, path + ": запись или проверка не удалась")));
    }
    if (Failure f = load(path)) return Error::driver(Error(sformat(texts::driverNotLoaded, *f)));
    return std::nullopt;
}

Failure installDriverLibrary() {
#ifdef _WIN32
    std::string_view image(reinterpret_cast<const char*>(embedded::wintunImage), embedded::wintunImage_size);
    return installVerifiedLibrary(dataFile("wintun.dll"), image, platform::loadLibraryByPath);
#else
    return std::nullopt;
#endif
}

}  // namespace orsan
