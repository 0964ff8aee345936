/*
 * Tests the tray menu between two fakes: a tray that stores its items and hands out queued clicks,
 * and a controller side that writes its calls into a list. onReady builds the items, binds the
 * status sink and starts tasks on other threads, among them the loop that takes clicks. Both fakes
 * therefore guard their records with a mutex, and the tests poll for a result before they check
 * it. The order between setting the enabled flag, showing a status and calling the controller is
 * read from the recorded calls, which include the flag or the tooltip of that moment.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/texts.h"
#include "base/signal.h"
#include "base/text.h"
#include "support/fake_clock.h"

namespace orsan {
namespace {

using namespace std::chrono_literals;

// Waits in real time for a condition that other tasks bring about.
template <class F>
bool eventually(F cond) {
    // At least 5 s in all before it gives up, but a true condition returns at once. The condition
    // is called many times and holds no lock here, so it must be repeatable and read through the
    // fakes' locking methods.
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// One line of the menu. A separator has empty texts, and the defaults also serve as the answer for
// an item that is not found.
struct Entry {
    std::string name, title, tooltip;
    bool separator = false, checkbox = false, checked = false, disabled = false;
};

// Records what the menu shows; clicks are queued and handed to waitClick in order.
class FakeTray final : public platform::Tray {
public:
    void setIcon(const platform::TrayIcon& icon) override {
        std::lock_guard l(mu);
        iconName = std::string(icon.name);
        iconBytes = icon.ico.size();
    }
    void setTooltip(const std::string& text) override {
        std::lock_guard l(mu);
        tooltip = text;
    }
    platform::TrayItem addItem(const std::string& name, const std::string& title, const std::string& tip) override {
        return add(Entry{name, title, tip});
    }
    platform::TrayItem addCheckbox(const std::string& name, const std::string& title, const std::string& tip,
                                   bool checked) override {
        Entry e{name, title, tip};
        e.checkbox = true;
        e.checked = checked;
        return add(e);
    }
    void addSeparator() override {
        // Separators go into the same list and so take an index too: with status at 0 and a
        // separator at 1, "enable" is item 2.
        Entry e;
        e.separator = true;
        add(e);
    }
    void setTitle(platform::TrayItem i, const std::string& t) override { at(i, [&](Entry& e) { e.title = t; }); }
    void setDisabled(platform::TrayItem i, bool d) override { at(i, [&](Entry& e) { e.disabled = d; }); }
    void setChecked(platform::TrayItem i, bool c) override { at(i, [&](Entry& e) { e.checked = c; }); }
    // Returns what the menu last set. A click does not toggle the box here, so the menu has to
    // flip it itself through setChecked.
    bool checked(platform::TrayItem i) override {
        std::lock_guard l(mu);
        return items[static_cast<size_t>(i)].checked;
    }
    std::optional<platform::TrayItem> waitClick() override {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return quits > 0 || !clicks.empty(); });
        // Quit goes before clicks still in the queue, and as the count never falls, later calls
        // return nullopt at once too. That is how a click loop ends.
        if (quits > 0) return std::nullopt;
        platform::TrayItem i = clicks.front();
        clicks.pop_front();
        // Counts clicks handed out, not clicks queued, so a test can tell that one was left
        // behind.
        ++taken;
        return i;
    }
    void quit() override {
        std::lock_guard l(mu);
        ++quits;
        cv.notify_all();
    }

    // Queues the item's index under its name. A name that no item has queues nothing and reports
    // nothing, and the test then fails at its own wait.
    void click(const std::string& name) {
        std::lock_guard l(mu);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].name == name) clicks.push_back(static_cast<platform::TrayItem>(i));
        cv.notify_all();
    }
    // Gives a copy, so the caller can read the fields without the lock while other tasks change
    // the item. A missing name marks the test as failed but does not stop it.
    Entry item(const std::string& name) {
        std::lock_guard l(mu);
        for (const Entry& e : items)
            if (e.name == name) return e;
        ADD_FAILURE() << "no item " << name;
        return {};
    }
    std::string tip() {
        std::lock_guard l(mu);
        return tooltip;
    }
    std::string icon() {
        std::lock_guard l(mu);
        return iconName;
    }
    int quitCount() {
        std::lock_guard l(mu);
        return quits;
    }
    int clicksTaken() {
        std::lock_guard l(mu);
        return taken;
    }
    std::vector<Entry> all() {
        std::lock_guard l(mu);
        return items;
    }

private:
    platform::TrayItem add(const Entry& e) {
        std::lock_guard l(mu);
        items.push_back(e);
        // The handle is the position in the list, taken under the same lock as the insertion.
        // Items are never removed, so it stays valid.
        return static_cast<platform::TrayItem>(items.size() - 1);
    }
    template <class F>
    void at(platform::TrayItem i, F f) {
        std::lock_guard l(mu);
        // Runs under the lock, so the callback must not call the tray again: the mutex is not
        // recursive. A handle outside the list throws.
        f(items.at(static_cast<size_t>(i)));
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> items;
    std::deque<platform::TrayItem> clicks;
    std::string iconName, tooltip;
    size_t iconBytes = 0;
    int quits = 0;
    int taken = 0;
};

// The controller's side: records calls with what the tray showed at that moment.
class FakeControl final : public ConnectionControl {
public:
    explicit FakeControl(FakeTray& tray) : tray_(tray) {}

    void connect(bool user) override {
        // The flag and the tooltip are read before log takes the mutex, which enabled() needs as
        // well. The text keeps what the user would have seen when the attempt began.
        log(std::string("connect ") + (user ? "user" : "auto") + " enabled=" + (enabled() ? "1" : "0") +
            " tip=" + tray_.tip());
    }
    void disconnect() override {
        // Logged before the wait, with "disconnected" after it, so a test can tell a tear-down in
        // progress from a finished one.
        log("disconnect enabled=" + std::string(enabled() ? "1" : "0"));
        if (hang) release.wait();
        log("disconnected");
    }
    bool enabled() override {
        std::lock_guard l(mu_);
        return enabled_;
    }
    void setEnabled(bool on) override {
        std::lock_guard l(mu_);
        enabled_ = on;
    }
    void setStatusSink(StatusSink s) override {
        std::lock_guard l(mu_);
        sink = std::move(s);
    }
    // Returns at once where the real loop would run on, so the log line shows that it was started
    // and no loop stays behind.
    void watchdog() override { log("watchdog"); }
    void listRefresher() override { log("listRefresher"); }
    void resume() override { log("resume"); }

    void log(const std::string& e) {
        std::lock_guard l(mu_);
        events_.push_back(e);
    }
    std::vector<std::string> events() {
        std::lock_guard l(mu_);
        return events_;
    }
    bool saw(const std::string& e) {
        std::lock_guard l(mu_);
        return std::find(events_.begin(), events_.end(), e) != events_.end();
    }
    void clear() {
        std::lock_guard l(mu_);
        events_.clear();
    }

    // Public so that a test can send a status the way the controller would, through whatever the
    // menu has bound.
    StatusSink sink;
    bool hang = false;
    Signal release;

private:
    FakeTray& tray_;
    std::mutex mu_;
    bool enabled_ = true;
    std::vector<std::string> events_;
};

const std::string connectingTip = "Orsan VPN — подключается…";

class Menu : public ::testing::Test {
protected:
    // Follows the order of the members: the control needs the tray, and the menu needs the
    // control. The menu is declared last and so is destroyed first.
    Menu() : control(tray), menu(control, actions()) {}

    MenuActions actions() {
        MenuActions a;
        // Reads the member when it is called, so a test can set taskExists any time before
        // onReady.
        a.autostartTaskExists = [this] { return taskExists; };
        a.setAutostart = [this](bool on) { control.log(std::string("setAutostart ") + (on ? "on" : "off")); };
        a.openURL = [this](const std::string& t) { control.log("open " + t); };
        a.logPath = "C:\\data\\log.txt";
        a.siteURL = "https://site.test/";
        return a;
    }

    // onReady and the first attempt's start.
    void ready() {
        menu.onReady(tray);
        // The three events are the starts of the watchdog, the list refresher and the first
        // connect. They come from separate tasks, and waiting for all of them keeps a late one
        // from turning up after a test has cleared the list.
        ASSERT_TRUE(eventually([&] { return control.events().size() >= 3; }));
    }

    ~Menu() override {
        // The order matters: a disconnect held by hang must be let go first, then quit wakes the
        // click loop, and the pause gives both time to end.
        control.release.fire();
        tray.quit();
        // Let the tasks that use the menu finish before it goes.
        std::this_thread::sleep_for(20ms);
    }

    bool taskExists = false;
    FakeTray tray;
    FakeControl control;
    TrayMenu menu;
};

TEST_F(Menu, ReadyBuildsTheMenuAndStartsTheTasks) {
    taskExists = true;
    ready();
    EXPECT_EQ(tray.icon(), "off");
    EXPECT_EQ(tray.tip(), "Orsan VPN — отключено");
    struct Want {
        const char* name;
        const char* title;
        const char* tooltip;
        bool checkbox, checked, disabled;
    } want[] = {
        {"status", "VPN: запускается…", "", false, false, true},
        {"", "", "", false, false, false},
        {"enable", "Включить VPN", "Включить и держать включённым", false, false, false},
        {"disable", "Выключить VPN", "Выключить, пока не включите снова", false, false, false},
        {"reconnect", "Переподключить", "Переподключиться заново прямо сейчас", false, false, false},
        {"", "", "", false, false, false},
        {"autostart", "Запускать вместе с Windows", "", true, true, false},
        {"log", "Открыть журнал", "Если что-то не работает — пришлите этот файл", false, false, false},
        {"site", "Сайт Orsan VPN", "", false, false, false},
        {"", "", "", false, false, false},
        {"quit", "Выход", "", false, false, false},
    };
    std::vector<Entry> items = tray.all();
    // Eight named items and three separators. It has to stop the test on a mismatch, because the
    // loop below uses the same index for both lists.
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].separator, std::string(want[i].name).empty());
        EXPECT_EQ(items[i].name, want[i].name);
        EXPECT_EQ(items[i].title, want[i].title);
        EXPECT_EQ(items[i].tooltip, want[i].tooltip);
        EXPECT_EQ(items[i].checkbox, want[i].checkbox);
        EXPECT_EQ(items[i].checked, want[i].checked);
        EXPECT_EQ(items[i].disabled, want[i].disabled);
    }
    EXPECT_TRUE(control.saw("watchdog"));
    EXPECT_TRUE(control.saw("listRefresher"));
    // The first attempt counts as the user's own. Its tooltip is still the one for "off", since
    // the menu leaves the first status to the connect itself.
    EXPECT_TRUE(control.saw("connect user enabled=1 tip=Orsan VPN — отключено"));

    // connect reports through the bound status sink.
    ASSERT_TRUE(control.sink);
    control.sink("работает", true);
    EXPECT_EQ(tray.item("status").title, "VPN: работает");
    EXPECT_EQ(tray.icon(), "on");
}

TEST_F(Menu, TheCheckboxFollowsTheTaskQuery) {
    taskExists = false;
    ready();
    // Together with the test above, where the query says true and the box is checked, this shows
    // that the box has no fixed default.
    EXPECT_FALSE(tray.item("autostart").checked);
}

TEST_F(Menu, StatusSetsLineTooltipIconAndItems) {
    ready();
    // A reason of 71 characters, 70 plus the ellipsis, for the tooltip length check at the end.
    std::string reason = std::string(70, 'x') + "…";
    std::string failed = "не подключён, интернет идёт без VPN (" + reason + ")";
    struct Case {
        bool enabled;
        std::string text;
        bool connected;
        // In every row enableOff equals connected, and othersOff is the opposite of enabled.
        // "Enable" thus stays available while a connection is being retried, and the other two go
        // grey just when the VPN is switched off.
        bool enableOff, othersOff;
    } cases[] = {
        {true, "работает", true, true, false},
        {true, "связь пропала, переподключаюсь…", false, false, false},
        {true, "работает", true, true, false},
        // Switched off while connected: only the flags of setStatus count.
        {false, "работает", true, true, true},
        {false, "выключен", false, false, true},
        {true, failed, false, false, false},
        {true, "нет интернета, включится сам, когда появится сеть", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Set before the status, because setStatus is not given the flag and has to ask the
        // control for it.
        control.setEnabled(c.enabled);
        menu.setStatus(c.text, c.connected);
        EXPECT_EQ(tray.item("status").title, "VPN: " + c.text);
        EXPECT_EQ(tray.tip(), "Orsan VPN — " + c.text);
        EXPECT_EQ(tray.icon(), c.connected ? "on" : "off");
        EXPECT_EQ(tray.item("enable").disabled, c.enableOff);
        EXPECT_EQ(tray.item("disable").disabled, c.othersOff);
        EXPECT_EQ(tray.item("reconnect").disabled, c.othersOff);
        EXPECT_TRUE(tray.item("status").disabled);
    }
    // The longest tooltip the program sets fits the notification area's 127 characters.
    menu.setStatus(failed, false);
    // The prefix has 12 characters, the text around the reason 38 and the reason 71, which makes
    // 121. Each of them is one UTF-16 unit, so both counts agree, and the limit applies to the
    // second.
    EXPECT_EQ(codePointCount(tray.tip()), 121u);
    EXPECT_EQ(utf8ToUtf16(tray.tip()).size(), 121u);
}

TEST_F(Menu, EnableShowsConnectingBeforeTheAttempt) {
    ready();
    control.setEnabled(false);
    menu.setStatus("выключен", false);
    control.clear();
    tray.click("enable");
    // The fake control notes the tooltip at the moment of the call, so this one line shows that
    // both the flag and the "connecting" status were set before connect.
    EXPECT_TRUE(eventually([&] { return control.saw("connect user enabled=1 tip=" + connectingTip); }));
    EXPECT_FALSE(tray.item("disable").disabled);
}

TEST_F(Menu, DisableKeepsItsItemsUntilTheTearDownHasEnded) {
    ready();
    // Holds the tear-down open, so the menu can be looked at while it is still going on.
    control.hang = true;
    tray.click("disable");
    ASSERT_TRUE(eventually([&] { return control.saw("disconnect enabled=0"); }));
    EXPECT_FALSE(control.enabled());
    // The flag is already off, yet the items are not grey: they change with the status, and that
    // is set after disconnect has returned.
    EXPECT_FALSE(tray.item("disable").disabled);
    EXPECT_FALSE(tray.item("reconnect").disabled);
    control.release.fire();
    EXPECT_TRUE(eventually([&] { return tray.item("status").title == "VPN: выключен"; }));
    EXPECT_TRUE(tray.item("disable").disabled);
    EXPECT_TRUE(tray.item("reconnect").disabled);
    EXPECT_FALSE(tray.item("enable").disabled);
}

TEST_F(Menu, ReconnectRightAfterDisableSwitchesOn) {
    ready();
    control.clear();
    tray.click("disable");
    tray.click("reconnect");
    // Both were taken by the loop that onReady started.
    // The reconnect task sets enabled before its tear-down, then connects.
    EXPECT_TRUE(eventually([&] {
        // Compares just the beginning, because the tooltip at the end depends on which of the two
        // tasks set a status last.
        for (const std::string& e : control.events())
            if (e.rfind("connect user enabled=1", 0) == 0) return true;
        return false;
    }));
    EXPECT_TRUE(control.enabled());
    std::vector<std::string> ev = control.events();
    // Looks for the first disconnect that saw the flag on. It must come before the connect, which
    // shows that the flag was set ahead of the tear-down and not after it, where the earlier
    // "disable" could still have won.
    auto reconnectDown = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e == "disconnect enabled=1"; });
    auto up = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.rfind("connect user", 0) == 0; });
    EXPECT_NE(reconnectDown, ev.end());
    EXPECT_LT(reconnectDown, up);
}

TEST_F(Menu, CheckboxLogSiteAndQuit) {
    taskExists = true;
    ready();
    control.clear();
    // The box starts checked, so the first click switches autostart off and the second on again.
    // It ends up checked, as it began.
    tray.click("autostart");
    tray.click("autostart");
    tray.click("log");
    tray.click("site");
    tray.click("quit");
    tray.click("enable");  // after the quit click: never handled
    ASSERT_TRUE(eventually([&] { return tray.quitCount() > 0; }));
    // Gives a wrongly handled "enable" time to show up in the events before they are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(control.events(), (std::vector<std::string>{"setAutostart off", "setAutostart on",
                                                          "open C:\\data\\log.txt", "open https://site.test/"}));
    EXPECT_TRUE(tray.item("autostart").checked);
    EXPECT_EQ(tray.quitCount(), 1);
    // Two clicks on autostart, then log, site and quit make five. The sixth stays in the queue,
    // because the loop takes nothing more after quit.
    EXPECT_EQ(tray.clicksTaken(), 5);
}

TEST_F(Menu, ExitWaitsForTheTearDownAtMostTenSeconds) {
    test::FakeClock clock;
    // A second menu on the same control, given the fake clock so that the exit's time limit can
    // run out without real waiting.
    TrayMenu timed(control, actions(), clock);
    auto start = clock.now();
    timed.onExit();  // a quick tear-down
    // The line written at the end of disconnect, so onExit did wait for the tear-down and not
    // merely start it.
    EXPECT_TRUE(control.saw("disconnected"));
    EXPECT_LT(clock.now() - start, 10s);

    control.hang = true;  // a disconnect that waits behind a bring-up
    start = clock.now();
    auto real = std::chrono::steady_clock::now();
    timed.onExit();
    // The disconnect never returns here, so the exit gives up after exactly 10 s of fake time. The
    // fixture's destructor later lets that disconnect go.
    EXPECT_EQ(clock.now() - start, 10s);
    // In real time the same wait must be short, which shows that the limit is measured on the
    // clock that was passed in.
    EXPECT_LT(std::chrono::steady_clock::now() - real, 5s);
}

}  // namespace
}  // namespace orsan
