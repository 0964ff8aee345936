#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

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

// The tray role's start-up steps. realStartupOps binds the real ones; tests put fakes in.
struct startupOps {
    std::function<void()> ignoreBrokenPipe;
    std::function<bool()> singleInstance;
    std::function<void(const std::string&)> messageBox;
    std::function<void()> removeReplaceLeftovers;
    std::function<void()> trimLog;
    std::function<std::string()> osVersion;
    std::function<void(const std::string&)> log;
    std::function<void()> cleanupTun;
    std::function<void()> removeLeftoverDnsGuard;
    std::function<void()> restoreSystemProxy;
    // The third result of loadDevice: the identity was created just now.
    std::function<bool()> identityIsNew;
    std::function<bool()> legacyAutostart;
    std::function<bool(bool hadLegacyValue, bool identityIsNew)> autostartWanted;
    std::function<void(bool on)> settleAutostart;
    std::function<void()> runTrayMenu;
};

startupOps realStartupOps();

// The tray role from its single-instance check to the end of the menu loop; dataDirHeld is
// why the data folder could not be held, told in a message box of its own.
int trayMain(const startupOps& ops, const Failure& dataDirHeld = std::nullopt);

// The program after the command line has been split; args excludes the program name.
int programMain(const std::vector<std::string>& args);

}  // namespace orsan
