/*
 * Closes the descriptor and resets it to -1, so a second call does nothing.
 */
#include "platform/os_handle.h"

#include <unistd.h>

namespace orsan::platform {

void OsHandle::close() {
    if (value_ >= 0) ::close(static_cast<int>(value_));
    value_ = -1;
}

}  // namespace orsan::platform
