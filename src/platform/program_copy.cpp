#include "platform/program_copy.h"

#include <cctype>

#include "base/format.h"
#include "platform/process.h"
#include "platform/protected_folder.h"

namespace orsan::platform {

namespace {

constexpr const char* notSaved = "не удалось сохранить копию программы: %v";

bool samePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
    // The folders of the program-files tree compare without case.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
#else
    return a == b;
#endif
}

}  // namespace

Result<ProgramCopy> ProgramCopy::makeAt(const std::string& path, const ProgramImage& image) {
    // Installed there: the file runs, so nobody can change it, and it cannot be rewritten.
    if (samePath(image.path, path)) return ProgramCopy(path, std::nullopt);
    std::optional<HeldFile> held = HeldFile::holdIfSame(path, image.bytes);
    if (!held) {
        Result<HeldFile> made = HeldFile::create(path, image.bytes, 0755);
        if (!made) return Error(sformat(notSaved, made.error()));
        held = std::move(made.value());
    }
    std::string where = held->finalPath();
    return ProgramCopy(std::move(where), std::move(held));
}

Result<ProgramCopy> ProgramCopy::make() {
#ifdef _WIN32
    Result<ProtectedFolder> folder = ProtectedFolder::open();
    if (!folder) return Error(sformat(notSaved, folder.error()));
    Result<ProgramImage> image = readProgramImage();
    if (!image) return Error(sformat(notSaved, image.error()));
    return makeAt(folder->file("OrsanVPN.exe"), *image);
#else
    Result<std::string> self = executablePath();
    if (!self) return self.error();
    return ProgramCopy(*self, std::nullopt);
#endif
}

}  // namespace orsan::platform
