#include "platform/held_file.h"

#include <utility>

#include "platform/files.h"

namespace orsan::platform {

HeldFile::HeldFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

HeldFile::~HeldFile() { close(); }

bool HeldFile::remove() {
    close();
    return removeFile(path_);
}

}  // namespace orsan::platform
