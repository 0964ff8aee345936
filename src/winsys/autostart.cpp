#include "winsys/autostart.h"

#include "platform/held_file.h"
#include "platform/process.h"
#include "platform/program_copy.h"
#include "platform/protected_folder.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "tunnel/runner.h"

namespace orsan {

namespace {

constexpr char runKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char legacyValue[] = "OrsanVPN";

}  // namespace

Failure setAutostart(bool on) {
    std::string name(autostartTaskName);
    if (!on) {
        run("schtasks", {"/delete", "/tn", name, "/f"});
        return std::nullopt;
    }
    // The task starts the program elevated at every logon without a prompt: from the copy
    // that only administrators can change, never from where the user saved it. Without a
    // copy an existing task, whose command is another path, goes too.
    Result<platform::ProgramCopy> program = platform::ProgramCopy::make();
    if (!program) {
        run("schtasks", {"/delete", "/tn", name, "/f"});
        return program.error();
    }
    std::string bytes = utf16leWithBom(taskDocument(program->path(), platform::currentUserSid()));
    // schtasks, run with our rights, registers whatever the file holds when it reads it: not
    // in the data directory, which is the unelevated user's to redirect, but in a folder
    // only administrators can change, and held unchangeable from the check to the end.
    Result<platform::ProtectedFolder> folder = platform::ProtectedFolder::open();
    if (!folder) return folder.error();
    std::string file = folder->file("task.xml");
    Result<platform::HeldFile> held = platform::HeldFile::create(file, bytes, 384);
    if (!held) return held.error();
    run("schtasks", {"/create", "/tn", name, "/xml", file, "/f"});
    held->remove();
    return std::nullopt;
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
