#include "app/startup.h"

#include "app/menu.h"
#include "app/texts.h"
#include "base/format.h"
#include "base/task.h"
#include "device/identity.h"
#include "engine/host.h"
#include "orsan/settings.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "tunnel/adapter.h"
#include "tunnel/dns_guard.h"
#include "tunnel/runner.h"
#include "winsys/autostart.h"
#include "winsys/proxy_restore.h"
#include "winsys/system.h"

namespace orsan {

startupOps realStartupOps() {
    startupOps ops;
    ops.ignoreBrokenPipe = [] { platform::ignoreBrokenPipe(); };
    ops.singleInstance = [] { return singleInstance(); };
    ops.messageBox = [](const std::string& text) { messageBox(text); };
    ops.removeReplaceLeftovers = [] { platform::removeReplaceLeftovers(dataDir()); };
    ops.trimLog = [] { trimLog(); };
    ops.osVersion = [] { return osVersion(); };
    ops.log = [](const std::string& line) { logMessage(line); };
    ops.cleanupTun = [] { cleanupTun(); };
    ops.removeLeftoverDnsGuard = [] { removeLeftoverDnsGuard(); };
    ops.restoreSystemProxy = [] { restoreSystemProxy(); };
    ops.identityIsNew = [] { return std::get<2>(loadDevice()); };
    ops.legacyAutostart = [] { return legacyAutostart(); };
    ops.autostartWanted = [](bool legacy, bool isNew) { return autostartWanted(legacy, isNew); };
    ops.settleAutostart = [](bool on) { settleAutostart(on); };
    ops.runTrayMenu = [] { runTrayMenu(); };
    return ops;
}

int trayMain(const startupOps& ops, const Failure& dataDirHeld) {
    // Writing to an engine child that has died must fail, not end the tray.
    ops.ignoreBrokenPipe();
    if (!ops.singleInstance()) {
        ops.messageBox(alreadyRunningText);
        return 0;
    }
    // Its own log cannot carry the line: the folder is not used.
    if (dataDirHeld) {
        startTask([box = ops.messageBox, text = sformat(texts::dataDirUnusable, *dataDirHeld)] { box(text); });
    }
    // The single instance is ours: no writer of the data folder's files is at work.
    ops.removeReplaceLeftovers();
    ops.trimLog();
    ops.log(sformat("запуск, версия %s, Windows %s", settings::programVersion, ops.osVersion()));
    ops.cleanupTun();
    ops.removeLeftoverDnsGuard();
    ops.restoreSystemProxy();
    bool isNew = ops.identityIsNew();
    bool legacy = ops.legacyAutostart();
    if (ops.autostartWanted(legacy, isNew)) ops.settleAutostart(true);
    ops.runTrayMenu();
    return 0;
}

const char* const alreadyRunningText =
    "Orsan VPN уже запущен.\n\nЗначок — в трее, справа внизу возле часов (может быть спрятан под стрелкой ^).";

void settleAutostart(bool on) {
    if (Failure f = setAutostart(on)) logf(texts::autostartNotSet, *f);
}

bool isEngineRole(const std::vector<std::string>& args) {
    return !args.empty() && args[0] == "--engine";
}

bool autostartWanted(bool hadLegacyValue, bool identityIsNew) {
    if (hadLegacyValue || identityIsNew) return true;
    return !run("schtasks", {"/query", "/tn", "OrsanVPN"}).error;
}

int programMain(const std::vector<std::string>& args) {
    // Both roles write into it with the rights of an administrator.
    Failure dataDirHeld = holdDataDir();
    if (isEngineRole(args)) engineMain();
    return trayMain(realStartupOps(), dataDirHeld);
}

}  // namespace orsan
