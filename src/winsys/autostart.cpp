#include "winsys/autostart.h"

#include "platform/datadir.h"
#include "platform/held_file.h"
#include "platform/process.h"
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
    std::string file = dataFile("task.xml");
    // The data directory is the user's to write while schtasks, run with our rights, reads
    // the file: it is held unchangeable and checked before schtasks sees it.
    std::optional<platform::HeldFile> held = platform::HeldFile::create(file, bytes, 384);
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
