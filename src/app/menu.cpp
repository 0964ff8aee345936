#include "app/menu.h"

#include "app/controller.h"
#include "app/startup.h"
#include "app/tray_menu.h"
#include "orsan/settings.h"
#include "platform/datadir.h"
#include "platform/tray.h"
#include "winsys/autostart.h"
#include "winsys/system.h"

namespace orsan {

void runTrayMenu() {
    // Lives to the end of the process: the menu's tasks outlast the run operation.
    static TrayMenu* menu = new TrayMenu(connectionControl(),
                                         MenuActions{autostartTaskExists, settleAutostart, openURL, logPath(),
                                                     std::string(settings::siteURL)});
    platform::runTray([](platform::Tray& tray) { menu->onReady(tray); }, [] { menu->onExit(); },
                      [] { menu->onResume(); });
}

}  // namespace orsan
