#pragma once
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

std::optional<std::string> readWholeFile(const std::string& path);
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
