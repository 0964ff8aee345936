#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os_handle.h"

namespace orsan::platform {

// A file that this process writes and another program then reads or loads by its path
// (in a ProtectedFolder). Links are never followed: whatever stands at the name is
// removed, the file is created anew, written, closed, reopened for reading with sharing
// that denies writing and deleting (Windows), and checked to be a plain file of one name
// with exactly what was written; while the object lives nobody can change or replace it,
// and readers can still open it.
class HeldFile {
public:
    // The error names the path and the system's reason; the file is not left behind.
    static Result<HeldFile> create(const std::string& path, std::string_view data, int permissionBits);

    // Holds an existing plain file the same way when its content is exactly data; none
    // otherwise (the file is left as it is).
    static std::optional<HeldFile> holdIfSame(const std::string& path, std::string_view data);

    HeldFile(HeldFile&& other) noexcept = default;
    HeldFile& operator=(HeldFile&& other) noexcept = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    // Lets go of the file and leaves it in place.
    ~HeldFile() = default;

    const std::string& path() const { return path_; }
    // The path of the held file as the system names it (no links, no short names); the
    // given path when the system cannot tell.
    std::string finalPath() const;

    // Lets go of the file and deletes it; false when the deletion failed.
    bool remove();

private:
    HeldFile(std::string path, std::intptr_t handle);
    std::string path_;
    OsHandle handle_;
};

}  // namespace orsan::platform
