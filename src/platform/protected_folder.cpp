#include "platform/protected_folder.h"

#include <utility>

#include "platform/files.h"

namespace orsan::platform {

ProtectedFolder::ProtectedFolder(ProtectedFolder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ProtectedFolder& ProtectedFolder::operator=(ProtectedFolder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

ProtectedFolder::~ProtectedFolder() { close(); }

std::string ProtectedFolder::file(const std::string& name) const { return joinPath(path_, name); }

}  // namespace orsan::platform
