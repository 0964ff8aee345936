#pragma once
#include <string>
#include <tuple>

namespace orsan {

// The device id, whether it is registered, and whether the identity was created by this
// call (isNew).
std::tuple<std::string, bool, bool> loadDevice();

}  // namespace orsan
