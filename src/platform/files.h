#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// An environment variable's value; empty when unset.
std::string getEnv(const std::string& name);

// The per-user configuration folder as the system reports it, or none.
std::optional<std::string> userConfigDir();

// Joins a folder and a name with the system's separator; an empty folder gives the name.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace orsan::platform
