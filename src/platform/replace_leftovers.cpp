#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "platform/data_folder.h"
#include "platform/files.h"

namespace orsan::platform {

namespace {

// Paths are UTF-8 text; a plain std::string path would be read in the ANSI code page on Windows.
std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace

void removeReplaceLeftovers(const std::string& folder) {
    static const std::regex leftover(R"(.+\.tmp-[0-9]+-[0-9]+)");
    // The held data directory is listed through its handle; removeFile acts relative to it.
    DataDirEntry held = dataDirEntry(joinPath(folder, "x"));
    if (held.inHeld) {
        if (held.folder < 0) return;
        for (const std::string& name : namesIn(held.folder))
            if (std::regex_match(name, leftover)) removeFile(joinPath(folder, name));
        return;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(fromUtf8(folder), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::u8string name = it->path().filename().u8string();
        if (std::regex_match(std::string(name.begin(), name.end()), leftover)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace orsan::platform
