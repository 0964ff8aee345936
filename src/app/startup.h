#pragma once
#include <string>
#include <vector>

namespace orsan {

// True when the first argument selects the engine role.
bool isEngineRole(const std::vector<std::string>& args);

// The second tray process's message.
extern const char* const alreadyRunningText;

// Whether start-up writes the autostart task: a legacy Run value was removed, or the
// identity is new, or the task exists (queried with schtasks only when neither holds).
bool autostartWanted(bool hadLegacyValue, bool identityIsNew);

// setAutostart, with its failure logged.
void settleAutostart(bool on);

// The program after the command line has been split; args excludes the program name.
int programMain(const std::vector<std::string>& args);

}  // namespace orsan
