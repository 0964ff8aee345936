#pragma once
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

// What both tray implementations share: the items as the program set them, and the hand
// over of clicks to a waiting menu loop.
namespace orsan::platform {

struct TrayEntry {
    std::string name;
    std::string title;
    std::string tooltip;
    bool separator = false;
    bool checkbox = false;
    bool checked = false;
    bool disabled = false;
};

// A click reaches a task only while it waits in wait(); others are dropped. After
// close() every wait returns none at once.
class ClickGate {
public:
    // True when a waiting task took the click.
    bool offer(TrayItem item);
    // Kept until a task takes it (the console's end of input).
    void offerKept(TrayItem item);
    std::optional<TrayItem> wait();
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    std::optional<TrayItem> pending_;
    std::optional<TrayItem> kept_;
    bool closed_ = false;
};

}  // namespace orsan::platform
