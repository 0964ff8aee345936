#pragma once
#include <functional>
#include <string_view>

#include "platform/tray.h"

namespace orsan::platform {

// The console tray on a given input descriptor and line writer; runTray uses standard
// input and writeConsoleLine. Output lines: "status TEXT" (the title of the item named "status"),
// "tooltip TEXT", "icon NAME", "item NAME enabled|disabled [checked]", each printed when
// what it shows changes (the status also when its item is added). Input lines name
// the item clicked, except "resume", which stands for the machine's wake from sleep and
// calls onResume; the end of input counts as a click on the item named "quit".
void runConsoleTray(int inFd, std::function<void(std::string_view)> writeLine,
                    const std::function<void(Tray&)>& onReady,
                    const std::function<void()>& onExit,
                    const std::function<void()>& onResume = nullptr);

}  // namespace orsan::platform
