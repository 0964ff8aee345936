#pragma once
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/os_handle.h"

namespace orsan::platform {

// A folder that only the machine's administrators can change, for the files that this
// elevated program loads or hands to a system tool: the user's own folders can be
// redirected (a junction for a folder, a link for a file) between a check and the use.
// While the object lives the folder can be neither renamed nor deleted.
class ProtectedFolder {
public:
    // Windows: "OrsanVPN" in the machine's program-files folder (asked of the system, not
    // taken from the environment). POSIX, where nothing runs elevated: the data directory.
    static Result<ProtectedFolder> open();

    // The folder at path. A missing one is created for SYSTEM and the Administrators
    // alone (POSIX: mode 0700); an existing one must be owned by one of them (POSIX: this
    // user or root) and let nobody else write. No part of the path may be a reparse point
    // or a link. The error names the path and the reason.
    static Result<ProtectedFolder> openAt(const std::string& path);

    ProtectedFolder(ProtectedFolder&& other) noexcept = default;
    ProtectedFolder& operator=(ProtectedFolder&& other) noexcept = default;
    ProtectedFolder(const ProtectedFolder&) = delete;
    ProtectedFolder& operator=(const ProtectedFolder&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file in it.
    std::string file(const std::string& name) const;

private:
    ProtectedFolder(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    OsHandle handle_;
};

}  // namespace orsan::platform
