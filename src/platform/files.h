#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_handle.h"

// Files and environment, with paths as UTF-8 text on both systems.
namespace orsan::platform {

// Appends data with one write call to a file opened in append mode (created with the
// permission bits when missing), then closes it. False on any failure.
bool appendToFile(const std::string& path, std::string_view data, int permissionBits);

// Replaces the file's content with data in one write (created with the permission bits).
bool writeWholeFile(const std::string& path, std::string_view data, int permissionBits);

// Replaces the file as a whole: the data goes to a new file in the same folder, which is
// flushed to the disk and then renamed over the old one (the folder flushed after it), so a
// reader, a crash or a power cut leaves the old content or the new, never a part of either.
// False on any failure; the old file then stays as it was.
bool replaceFile(const std::string& path, std::string_view data, int permissionBits);
// Deletes the temporary files ("NAME.tmp-PID-N") that replaceFile leaves in the folder when
// its writer dies between its steps; links among them go themselves. Only while no writer
// can be at work, as at start-up.
void removeReplaceLeftovers(const std::string& folder);

std::optional<std::string> readWholeFile(const std::string& path);

enum class fileState {
    ok,
    missing,     // no such file (or folder on its path)
    unreadable,  // there, but cannot be read now: locked, access denied, a read error
    tooLarge,    // longer than the limit; not read beyond it
};
struct fileContent {
    fileState state = fileState::missing;
    std::string data;  // only with fileState::ok
};
// Reads a whole file of at most maxBytes bytes. Readers do not stand in replaceFile's way.
fileContent readFileAtMost(const std::string& path, std::size_t maxBytes);
std::optional<std::uint64_t> fileSize(const std::string& path);
bool removeFile(const std::string& path);
// Creates the folder and its missing parents; new folders get the permission bits.
bool makeDirectories(const std::string& path, int permissionBits);

// A file opened for reading and deleting without following a link at its last name
// (Windows: a reparse point is opened itself; POSIX: a symbolic link is not followed), so
// that what is read and what is deleted are that name's own file, never one a link points
// at. Windows: while it is open nobody else may write, rename or delete the file.
class NoFollowFile {
public:
    // None when nothing can be opened at the path, or it is a folder.
    static std::optional<NoFollowFile> open(const std::string& path);
    NoFollowFile(NoFollowFile&& other) noexcept = default;
    NoFollowFile& operator=(NoFollowFile&& other) noexcept = default;
    NoFollowFile(const NoFollowFile&) = delete;
    NoFollowFile& operator=(const NoFollowFile&) = delete;

    // The content when it is an ordinary file with this one name and at most limit bytes;
    // none for a link, a file with further names (hard links), a larger or unreadable one.
    std::optional<std::string> read(std::size_t limit);
    // Deletes the name: a link itself, never what it points at; the file's other names stay.
    bool remove();

private:
    NoFollowFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    OsHandle handle_;
};

// An environment variable's value; empty when unset.
std::string getEnv(const std::string& name);

// The per-user configuration folder as the system reports it, or none.
std::optional<std::string> userConfigDir();

// Joins a folder and a name with the system's separator; an empty folder gives the name.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace orsan::platform
