#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "base/signal.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/posix/console_tray.h"
#include "platform/system.h"
#include "platform/tray_common.h"

namespace orsan::platform {

namespace {

// Item methods print while holding mu_, so lines come out in the order of the changes. writeLine_
// therefore must not call back into the tray, as neither mutex is recursive.
class ConsoleTray final : public Tray {
public:
    explicit ConsoleTray(std::function<void(std::string_view)> writeLine)
        : writeLine_(std::move(writeLine)) {}

    // The loops repeat their status every few seconds; the console shows changes only.
    void setIcon(const TrayIcon& icon) override { printChange(icon_, "icon " + std::string(icon.name)); }
    // Shares outMu_ with the other output but never takes mu_.
    void setTooltip(const std::string& text) override { printChange(tooltip_, "tooltip " + text); }

    TrayItem addItem(const std::string& name, const std::string& title,
                     const std::string& tooltip) override {
        return add(TrayEntry{name, title, tooltip});
    }
    TrayItem addCheckbox(const std::string& name, const std::string& title,
                         const std::string& tooltip, bool checked) override {
        TrayEntry e{name, title, tooltip};
        e.checkbox = true;
        e.checked = checked;
        return add(std::move(e));
    }
    // A separator takes up an index like any item but prints nothing.
    void addSeparator() override {
        std::lock_guard lock(mu_);
        TrayEntry e;
        e.separator = true;
        items_.push_back(std::move(e));
    }

    void setTitle(TrayItem item, const std::string& title) override {
        std::unique_lock lock(mu_);
        TrayEntry* e = find(item);
        if (!e) return;
        if (e->title == title) return;
        e->title = title;
        // Only the item named "status" has its title shown; other titles are stored without
        // output.
        if (e->name == "status") print("status " + title);
    }
    void setDisabled(TrayItem item, bool disabled) override {
        update(item, [&](TrayEntry& e) { e.disabled = disabled; });
    }
    void setChecked(TrayItem item, bool checked) override {
        update(item, [&](TrayEntry& e) { e.checked = checked; });
    }
    // An unknown id or a separator counts as unchecked.
    bool checked(TrayItem item) override {
        std::lock_guard lock(mu_);
        TrayEntry* e = find(item);
        return e && e->checked;
    }

    std::optional<TrayItem> waitClick() override { return gate_.wait(); }

    void quit() override {
        // quit may come from several threads, or both from the application and from the end of
        // input; the gate is closed and the signal fired just once.
        std::call_once(quitOnce_, [&] {
            gate_.close();
            quitRequested_.fire();
        });
    }

    // A line of input: the name of the item clicked.
    void click(const std::string& name) {
        // The lookup releases mu_ before the gate is touched. Names that are unknown or disabled
        // are ignored.
        std::optional<TrayItem> item = enabledItem(name);
        if (item) gate_.offer(*item);
    }

    // The end of input acts as a click on the "quit" item. If that item is absent or disabled,
    // nobody could act on the click, so the tray quits directly.
    void endOfInput() {
        std::optional<TrayItem> item = enabledItem("quit");
        if (item) {
            gate_.offerKept(*item);
        } else {
            quit();
        }
    }

    const Signal& quitRequested() const { return quitRequested_; }

private:
    TrayItem add(TrayEntry e) {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(e));
        // The id is the index in items_. Nothing is ever removed, so ids stay valid: after an item
        // and a separator, the next item gets 2.
        TrayItem id = static_cast<TrayItem>(items_.size() - 1);
        printItem(items_.back());
        // A status item thus prints two lines: "item status enabled", then "status" with its
        // title.
        if (items_.back().name == "status") print("status " + items_.back().title);
        return id;
    }

    // Applies the change under the lock and prints the item only if its disabled or checked state
    // really differs, so repeated calls with the same value stay silent.
    template <class F>
    void update(TrayItem item, F change) {
        std::lock_guard lock(mu_);
        TrayEntry* e = find(item);
        if (!e) return;
        TrayEntry before = *e;
        change(*e);
        if (before.disabled != e->disabled || before.checked != e->checked) printItem(*e);
    }

    // Call with mu_ held and drop the pointer before releasing it, since adding an item may move
    // the vector's storage. Ids out of range and separators give null.
    TrayEntry* find(TrayItem item) {
        if (item < 0 || static_cast<size_t>(item) >= items_.size()) return nullptr;
        TrayEntry& e = items_[static_cast<size_t>(item)];
        return e.separator ? nullptr : &e;
    }

    // When several items share a name, the first enabled one wins.
    std::optional<TrayItem> enabledItem(const std::string& name) {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < items_.size(); ++i) {
            const TrayEntry& e = items_[i];
            if (!e.separator && e.name == name && !e.disabled) return static_cast<TrayItem>(i);
        }
        return std::nullopt;
    }

    // Prints the name and state, not the title: "item pause enabled checked".
    void printItem(const TrayEntry& e) {
        std::string line = "item " + e.name + (e.disabled ? " disabled" : " enabled");
        if (e.checked) line += " checked";
        print(line);
    }

    void print(const std::string& line) {
        std::lock_guard lock(outMu_);
        writeLine_(line);
    }

    // The comparison and the write share one lock, so the remembered line is the last one printed.
    // An empty optional differs from any line, so the first call prints even if the text is empty.
    void printChange(std::optional<std::string>& last, const std::string& line) {
        std::lock_guard lock(outMu_);
        if (last == line) return;
        last = line;
        writeLine_(line);
    }

    std::function<void(std::string_view)> writeLine_;
    // Taken after mu_ where both are needed; the reverse order could deadlock.
    std::mutex outMu_;
    std::optional<std::string> icon_;     // the last line printed of each, under outMu_
    std::optional<std::string> tooltip_;
    // Guards items_ and the entries in it.
    std::mutex mu_;
    std::vector<TrayEntry> items_;
    ClickGate gate_;
    std::once_flag quitOnce_;
    Signal quitRequested_;
};

// Reads lines until the end of input; a read error counts as the end.
void readClicks(int fd, ConsoleTray& tray, const std::function<void()>& onResume) {
    auto line = [&](const std::string& text) {
        if (text == "resume") {
            if (onResume) onResume();
        } else {
            tray.click(text);
        }
    };
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            line(std::string(trimSpace(std::string_view(buffer).substr(0, nl))));
            buffer.erase(0, nl + 1);
        }
    }
    if (!trimSpace(buffer).empty()) line(std::string(trimSpace(buffer)));
    tray.endOfInput();
}

}  // namespace

void runConsoleTray(int inFd, std::function<void(std::string_view)> writeLine,
                    const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit,
                    const std::function<void()>& onResume) {
    // Tasks may still call the tray while the process ends, so it is never freed.
    auto* tray = new ConsoleTray(std::move(writeLine));
    startTask([tray, onReady] { onReady(*tray); });
    startTask([tray, inFd, onResume] { readClicks(inFd, *tray, onResume); });
    tray->quitRequested().wait();
    onExit();
}

void runTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit,
             const std::function<void()>& onResume) {
    runConsoleTray(STDIN_FILENO, writeConsoleLine, onReady, onExit, onResume);
}

}  // namespace orsan::platform
