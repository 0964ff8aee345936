/*
 * Moving passes the path and handle on and leaves -1 behind, so one object owns the handle.
 */
#include "platform/files.h"

namespace orsan::platform {

NoFollowFile::NoFollowFile(NoFollowFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

NoFollowFile& NoFollowFile::operator=(NoFollowFile&& other) noexcept {
    // A self-move must not close its own handle.
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

NoFollowFile::~NoFollowFile() { close(); }

}  // namespace orsan::platform
