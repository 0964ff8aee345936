#pragma once
#include <optional>
#include <string>
#include <string_view>

// Small services of the desktop system: the single-instance guard, the modal message,
// the shell's "open", the OS version.
namespace orsan::platform {

// First thing in both roles. Windows: libraries loaded by name come from the system
// directory only, never from the executable's or the working folder. POSIX: nothing.
void restrictLibrarySearch();

enum class InstanceGuard {
    acquired,     // this process holds it now, for the rest of its life
    alreadyHeld,  // another process holds it (Windows: error 183)
    failed,       // the guard could not be created
};

// Windows: creates the named mutex (no security attributes, not owned) and keeps its
// handle open for good. POSIX: an exclusive lock, held for good, on a file in the data
// directory named after the part of name after its last backslash.
InstanceGuard createInstanceGuard(const std::string& name);

// Windows: MessageBoxW with no owner, bound from user32.dll at the first call; returns
// when the box is closed. POSIX: the console line "message TEXT" with backslashes, line
// feeds and carriage returns written as \\, \n and \r, and returns at once.
void showMessageBox(const std::string& text, const std::string& caption, unsigned style);

// Opens a web address or a file as the user would: Windows: through the desktop's shell
// (the user's own, unelevated; the handler is whatever the user chose, so an elevated
// program must never start it itself), with the verb "open" and show mode 1; false when
// there is no shell to ask or it refused. POSIX: the console line "open TARGET", true.
bool shellOpen(const std::string& target);

struct OsVersion {
    unsigned major = 0, minor = 0, build = 0;
};

// Windows: RtlGetVersion with the extended record (size 284). POSIX: the first three
// numbers of the kernel release.
std::optional<OsVersion> osVersionNumbers();

// Writes text and a line feed to standard output with one write call, so that lines
// of several tasks do not mix.
void writeConsoleLine(std::string_view text);

}  // namespace orsan::platform
