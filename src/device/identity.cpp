#include "device/identity.h"

namespace orsan {

// Not built yet: no identity is read or created, so none is reported as new.
std::tuple<std::string, bool, bool> loadDevice() { return {"", false, false}; }

}  // namespace orsan
