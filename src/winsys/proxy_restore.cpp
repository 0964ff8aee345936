#include "winsys/proxy_restore.h"

#include <nlohmann/json.hpp>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/inet.h"
#include "platform/registry.h"

namespace orsan {

namespace {

using nlohmann::json;

constexpr char settingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A real backup is a few hundred bytes; a larger file counts as damaged, so that a huge
// or deeply nested one can cost neither the memory nor the time of parsing it.
constexpr std::size_t backupLimit = 64 * 1024;

// A missing or null member leaves the field as it is; any other type than the field's
// fails the parse.
bool readText(const json& j, const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<proxyBackup> parseProxyBackup(std::string_view text) {
    try {
        json j = json::parse(text);
        proxyBackup b;
        if (j.is_null()) return b;
        if (!j.is_object()) return std::nullopt;
        if (auto it = j.find("enable"); it != j.end() && !it->is_null()) {
            if (!it->is_number_unsigned()) return std::nullopt;
            b.Enable = it->get<std::uint64_t>();
        }
        if (!readText(j, "server", b.Server) || !readText(j, "override", b.Override) ||
            !readText(j, "auto_url", b.AutoURL))
            return std::nullopt;
        if (auto it = j.find("has_auto_url"); it != j.end() && !it->is_null()) {
            if (!it->is_boolean()) return std::nullopt;
            b.HasAutoURL = it->get<bool>();
        }
        return b;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string backupPath() { return dataFile("proxy-backup.json"); }

void refreshInet() {
    platform::internetSetOption(platform::inetOptionSettingsChanged);
    platform::internetSetOption(platform::inetOptionRefresh);
}

void restoreSystemProxy() try {
    // The data directory is the user's; this process runs elevated. The file is read and
    // deleted through one handle that never follows a link: a link, a hard-linked or an
    // oversized file is damaged, and deleting it removes only its own name.
    std::optional<platform::NoFollowFile> file = platform::NoFollowFile::open(backupPath());
    if (!file) return;
    std::optional<std::string> text = file->read(backupLimit);
    proxyBackup b = text ? parseProxyBackup(*text).value_or(proxyBackup{}) : proxyBackup{};
    std::optional<platform::UserKey> key = platform::UserKey::open(settingsKey, platform::regSetValue);
    if (!key) return;
    key->setDword("ProxyEnable", static_cast<std::uint32_t>(b.Enable));
    if (!b.Server.empty()) {
        key->setString("ProxyServer", b.Server);
    } else {
        key->remove("ProxyServer");
    }
    if (!b.Override.empty()) {
        key->setString("ProxyOverride", b.Override);
    } else {
        key->remove("ProxyOverride");
    }
    if (b.HasAutoURL) key->setString("AutoConfigURL", b.AutoURL);
    refreshInet();
    file->remove();
} catch (...) {
    // Out of memory, say: the start goes on without the restore.
}

}  // namespace orsan
