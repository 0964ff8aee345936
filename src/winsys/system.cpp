#include "winsys/system.h"

#include "base/format.h"
#include "platform/system.h"
#include "winsys/texts.h"

namespace orsan {

bool singleInstance() {
    // On Windows the Global prefix makes the name count across all logon sessions.
    return platform::createInstanceGuard("Global\\OrsanVPN") != platform::InstanceGuard::alreadyHeld;
}

void messageBox(const std::string& text) {
    // 0x40: information icon and one OK button.
    platform::showMessageBox(text, "Orsan VPN", 0x40);
}

void openURL(const std::string& target) {
    // Never through a handler of our own start: it would run elevated.
    if (!platform::shellOpen(target)) messageBox(sformat(texts::openYourself, target));
}

std::string osVersion() {
    // An unreadable version becomes a default OsVersion.
    auto v = platform::osVersionNumbers().value_or(platform::OsVersion{});
    return sformat("%d.%d.%d", v.major, v.minor, v.build);
}

}  // namespace orsan
