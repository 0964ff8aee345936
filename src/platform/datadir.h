#pragma once
#include <string>

namespace orsan {

// The per-user data directory "OrsanVPN"; every call creates it when missing (failures
// ignored). Both process roles use it.
std::string dataDir();

// "log.txt" in the data directory.
std::string logPath();

// Path of a file in the data directory.
std::string dataFile(const std::string& name);

}  // namespace orsan
