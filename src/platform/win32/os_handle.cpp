/*
 * Closes a handle at most once: -1 marks it as empty.
 */
#include "platform/os_handle.h"

#include <windows.h>

namespace orsan::platform {

void OsHandle::close() {
    if (value_ != -1) CloseHandle(reinterpret_cast<HANDLE>(value_));
    value_ = -1;
}

}  // namespace orsan::platform
