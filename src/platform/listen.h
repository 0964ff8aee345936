#pragma once
#include <optional>

namespace orsan::platform {

// Listens on TCP 127.0.0.1 at port (0: any free one) and closes the listener at once;
// the port that was bound, or none when listening failed.
std::optional<int> tryListenLoopback(int port);

}  // namespace orsan::platform
