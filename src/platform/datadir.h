#pragma once
#include <string>

#include "base/error.h"

namespace orsan {

// The per-user data directory "OrsanVPN"; every call creates it when missing (failures
// ignored). Both process roles use it.
std::string dataDir();

// Opens the data directory and holds it for the rest of the process; the first thing of
// both roles. It is reached one folder at a time below the user's profile (when it lies
// elsewhere: Windows from the root of its path, POSIX from its parent) without passing a link or reparse point, the missing
// folders made, and held so that it can be neither renamed nor deleted (Windows). From then
// on the file operations of files.h on a name directly in it act relative to the held
// folder and never follow a link at that name: the data directory is the unelevated
// user's, who could otherwise point it, or its path, at any folder of the system. A folder
// that fails the check is a data directory that cannot be used: no file operation in it
// succeeds, and the error says why. Called again, it holds the folder anew.
Failure holdDataDir();

// "log.txt" in the data directory.
std::string logPath();

// Path of a file in the data directory.
std::string dataFile(const std::string& name);

}  // namespace orsan
