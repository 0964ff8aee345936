#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

// The data directory held by holdDataDir (datadir.h), for the file operations of files.h.
namespace orsan::platform {

struct DataDirEntry {
    bool inHeld = false;       // path names a file directly in the held data directory
    std::intptr_t folder = -1;  // its handle; -1 when the folder failed its check
    std::string name;          // the file's name in it
};
DataDirEntry dataDirEntry(const std::string& path);

// Lets go of the held data directory: its files are paths like any other again (tests).
void letGoOfDataDir();

// Reaches the folder at path one folder at a time from base (the user's profile; when the
// path lies elsewhere, Windows: from its root, POSIX: from its parent) without passing a link or reparse point, making the
// missing ones, and returns it opened so that it can be neither renamed nor deleted
// (Windows). The error names the path and the reason.
Result<std::intptr_t> openFolderBelow(const std::string& base, const std::string& path);

// The names in a folder that openFolderBelow returned, "." and ".." left out.
std::vector<std::string> namesIn(std::intptr_t folder);

// The user's profile folder: where the links and reparse points of the system's own
// layout end (the check starts below it).
std::string userProfileDir();

}  // namespace orsan::platform
