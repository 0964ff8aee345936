#include "winsys/autostart.h"

#include "platform/held_file.h"
#include "platform/process.h"
#include "platform/protected_folder.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "tunnel/runner.h"

namespace orsan {

namespace {

constexpr char runKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char legacyValue[] = "OrsanVPN";

}  // namespace

void setAutostart(bool on) {
    std::string name(autostartTaskName);
    if (!on) {
        run("schtasks", {"/delete", "/tn", name, "/f"});
        return;
    }
    Result<std::string> exe = platform::executablePath();
    std::string path = exe ? *exe : std::string();
    std::string bytes = utf16leWithBom(taskDocument(path, platform::currentUserSid()));
    // schtasks, run with our rights, registers whatever the file holds when it reads it: not
    // in the data directory, which is the unelevated user's to redirect, but in a folder
    // only administrators can change, and held unchangeable from the check to the end.
    Result<platform::ProtectedFolder> folder = platform::ProtectedFolder::open();
    if (!folder) return;
    std::string file = folder->file("task.xml");
    Result<platform::HeldFile> held = platform::HeldFile::create(file, bytes, 384);
    if (!held) return;
    run("schtasks", {"/create", "/tn", name, "/xml", file, "/f"});
    held->remove();
}

bool autostartTaskExists() {
    return !run("schtasks", {"/query", "/tn", std::string(autostartTaskName)}).error;
}

bool legacyAutostart() {
    std::optional<platform::UserKey> key =
        platform::UserKey::open(runKey, platform::regQueryValue | platform::regSetValue);
    if (!key) return false;
    std::optional<platform::RegValue> value = key->get(legacyValue);
    if (!value || (value->type != platform::RegType::string &&
                   value->type != platform::RegType::expandString))
        return false;
    key->remove(legacyValue);
    return true;
}

}  // namespace orsan
