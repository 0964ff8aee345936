#include "engine/driver_library.h"

namespace orsan {

Failure installDriverLibrary() {
#ifdef _WIN32
    return Error::driver(Error("не удалось сохранить драйвер: нет проверенного файла"));
#else
    return std::nullopt;
#endif
}

}  // namespace orsan
