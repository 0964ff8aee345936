#include "app/startup.h"

#include "app/menu.h"
#include "app/texts.h"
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

namespace {

int trayMain() {
    // Writing to an engine child that has died must fail, not end the tray.
    platform::ignoreBrokenPipe();
    if (!singleInstance()) {
        messageBox(alreadyRunningText);
        return 0;
    }
    // The single instance is ours: no writer of the data folder's files is at work.
    platform::removeReplaceLeftovers(dataDir());
    trimLog();
    logf("запуск, версия %s, Windows %s", settings::programVersion, osVersion());
    cleanupTun();
    removeLeftoverDnsGuard();
    restoreSystemProxy();
    bool isNew = std::get<2>(loadDevice());
    bool legacy = legacyAutostart();
    if (autostartWanted(legacy, isNew)) settleAutostart(true);
    runTrayMenu();
    return 0;
}

}  // namespace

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
    if (isEngineRole(args)) engineMain();
    return trayMain();
}

}  // namespace orsan
