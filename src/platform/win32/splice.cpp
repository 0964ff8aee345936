/*
 * Offers no socket splice on this platform: callers get null.
 */
#include "platform/splice.h"

namespace orsan::platform {

std::unique_ptr<SocketSplice> openSocketSplice() { return nullptr; }

}  // namespace orsan::platform
