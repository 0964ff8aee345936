#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orsan::platform {

// A file that this process writes and another program then reads by its path, in a
// folder that others may write to. The file is written, closed, reopened for reading
// with sharing that denies writing and deleting (Windows), and its content is checked
// against what was written; while the object lives nobody can change or replace it, and
// readers can still open it.
class HeldFile {
public:
    // None when writing, reopening or the check fails; a file that failed the check is
    // deleted.
    static std::optional<HeldFile> create(const std::string& path, std::string_view data,
                                          int permissionBits);

    // Holds an existing file the same way when its content is exactly data; none otherwise
    // (the file is left as it is).
    static std::optional<HeldFile> holdIfSame(const std::string& path, std::string_view data);

    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    // Lets go of the file and leaves it in place.
    ~HeldFile();

    const std::string& path() const { return path_; }

    // Lets go of the file and deletes it; false when the deletion failed.
    bool remove();

private:
    HeldFile(std::string path, std::intptr_t handle);
    void close();
    std::string path_;
    std::intptr_t handle_ = -1;
};

}  // namespace orsan::platform
