#pragma once
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/held_file.h"

namespace orsan::platform {

// The running program's own file, read through a handle that keeps it unchanged meanwhile.
// Windows: the file at the module's path, only when it is the very file mapped as this
// process's image: the running image may have been renamed (allowed while it runs) and
// another file put at its old name. POSIX: the file behind /proc/self/exe.
struct ProgramImage {
    std::string path;  // as the system names the file (no links, no short names)
    std::string bytes;
};
Result<ProgramImage> readProgramImage();

// The running program as a file only administrators can change, for what starts it with
// our rights later (the logon task, the engine child); the program's own path is the
// user's to replace. Made anew only when its content differs, links never followed, and
// held against change and deletion while the object lives. A program that already runs
// from that very file uses it as it is.
class ProgramCopy {
public:
    // Windows: "OrsanVPN.exe" in the protected folder. POSIX, where nothing runs elevated:
    // the running program's own path. The error names the file or folder and the reason.
    static Result<ProgramCopy> make();
    // The copy of image at path (what make does in the protected folder).
    static Result<ProgramCopy> makeAt(const std::string& path, const ProgramImage& image);

    // The file to start.
    const std::string& path() const { return path_; }

private:
    ProgramCopy(std::string path, std::optional<HeldFile> held) : path_(std::move(path)), held_(std::move(held)) {}
    std::string path_;
    std::optional<HeldFile> held_;
};

}  // namespace orsan::platform
