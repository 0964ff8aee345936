/*
 * Pairs an open handle with its path until the file is deleted.
 */
#include "platform/held_file.h"

#include <utility>

#include "platform/files.h"

namespace orsan::platform {

HeldFile::HeldFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

bool HeldFile::remove() {
    // Closed first, since on Windows the handle's sharing denies deletion.
    handle_.close();
    return removeFile(path_);
}

}  // namespace orsan::platform
