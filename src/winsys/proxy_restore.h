#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Writing back the per-user Internet proxy settings saved in "proxy-backup.json".
namespace orsan {

struct proxyBackup {
    std::uint64_t Enable = 0;
    std::string Server;
    std::string Override;
    std::string AutoURL;
    bool HasAutoURL = false;
};

// None when the text is not JSON or a member has the wrong type.
std::optional<proxyBackup> parseProxyBackup(std::string_view json);

std::string backupPath();

// Tells WinINet that the settings changed and makes it reload them.
void refreshInet();

// Applies the backup once, when there is one, and deletes it. Reports nothing.
void restoreSystemProxy();

}  // namespace orsan
