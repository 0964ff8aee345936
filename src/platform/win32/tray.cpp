/*
 * Runs the notification-area icon, its menu and the tips of the menu's items on the thread that
 * calls runTray, which owns a hidden window. Calls from other threads reach that window through
 * onWindow, which sends applyMessage and waits. A chosen item goes from showMenu into gate_, where
 * waitClick picks it up. Quitting has a fixed order: quit closes the gate and posts quitMessage,
 * beginExit removes the icon and starts onExit_ as a task, and finish destroys the window and ends
 * the message loop.
 */
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/tray.h"
#include "platform/tray_common.h"
#include "platform/win32/system_library.h"
#include "platform/win32/tray_window.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::wide;

// Must be sent, never posted: the function it points to lives in the sender's frame.
constexpr UINT applyMessage = WM_APP + 2;  // lParam: std::function<void()>* run on the window
constexpr UINT quitMessage = WM_APP + 3;
// Posted by the tear-down task, since only the thread that created the window can destroy it.
constexpr UINT exitedMessage = WM_APP + 4;
constexpr UINT iconId = 1;

// The exit callback waits at most 10 s for the tear-down; a session end waits a little longer.
constexpr std::chrono::seconds sessionEndWait{12};

// Atomic because trayWindow and trayMenu may be called from other threads; both are null before
// create succeeds and again after finish.
std::atomic<HWND> theWindow{nullptr};
std::atomic<HMENU> theMenu{nullptr};
// When set, takes the place of Shell_NotifyIconW.
std::atomic<NotifyIconCall> notifyIconCall{nullptr};

bool notifyIcon(DWORD message, NOTIFYICONDATAW* data) {
    NotifyIconCall call = notifyIconCall;
    return (call ? call(message, data) : Shell_NotifyIconW(message, data)) != FALSE;
}

// A menu title shows "&" only when doubled.
std::wstring menuText(const std::string& title) {
    // "A & B" becomes "A && B"; a lone "&" would vanish and underline the character after it.
    std::wstring out;
    for (wchar_t c : wide(title)) {
        out += c;
        if (c == L'&') out += L'&';
    }
    return out;
}

// Only points into the icon file's bytes, so it must not outlive them.
struct IconImage {
    int size;
    const unsigned char* bits;
    DWORD length;
};

// The images of an icon file, as its directory lists them.
std::vector<IconImage> iconImages(std::string_view ico) {
    std::vector<IconImage> out;
    auto u16 = [&](size_t at) {
        // Icon files are little-endian; reading byte by byte also avoids unaligned access. Neither
        // reader checks bounds, so the callers compare with the size first.
        return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The header is a reserved zero, the type (1 for icons) and the number of entries.
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return out;
    size_t count = u16(4);
    for (size_t i = 0; i < count; ++i) {
        // Entries of 16 bytes follow the 6-byte header, so the third one starts at 6 + 32 = 38.
        size_t e = 6 + 16 * i;
        if (e + 16 > ico.size()) break;
        int size = static_cast<unsigned char>(ico[e]);
        // The width is a single byte, in which 0 stands for 256.
        if (size == 0) size = 256;
        size_t length = u32(e + 8);
        size_t offset = u32(e + 12);
        // Subtracting instead of adding offset and length avoids overflow. In a file of 1000
        // bytes, offset 900 with length 200 is skipped because 200 > 100; the entries after it are
        // still read.
        if (offset > ico.size() || length > ico.size() - offset) continue;
        out.push_back({size, reinterpret_cast<const unsigned char*>(ico.data() + offset),
                       static_cast<DWORD>(length)});
    }
    return out;
}

// The small icon's size at the window's DPI. Windows 10 before 1607 has neither call; its
// system metric is right there, as those versions scale by the system DPI alone.
int smallIconSize(HWND hwnd) {
    using DpiForWindow = UINT WINAPI(HWND);
    using MetricsForDpi = int WINAPI(int, UINT);
    auto dpiForWindow = win32::procGetDpiForWindow.as<DpiForWindow>();
    auto metricsForDpi = win32::procGetSystemMetricsForDpi.as<MetricsForDpi>();
    if (!dpiForWindow || !metricsForDpi) {
        int size = GetSystemMetrics(SM_CXSMICON);
        return size > 0 ? size : 16;
    }
    // GetDpiForWindow gives 0 for an invalid window; 96 is the DPI of 100% scaling.
    UINT dpi = dpiForWindow(hwnd);
    if (dpi == 0) dpi = 96;
    int want = metricsForDpi(SM_CXSMICON, dpi);
    // Scales 16 pixels by hand when the metric is missing: at 144 DPI this gives 24.
    return want > 0 ? want : MulDiv(16, static_cast<int>(dpi), 96);
}

// The image for a small icon at the window's DPI: the smallest one at least that large,
// else the largest.
HICON iconForDpi(std::string_view ico, HWND hwnd) {
    int want = smallIconSize(hwnd);
    std::vector<IconImage> images = iconImages(ico);
    const IconImage* best = nullptr;
    // With 20 wanted and images of 16, 32, 48 and 24, best goes from 16 to 32, skips 48 and ends
    // at 24. With 64 wanted none fits, and 48 wins as the largest.
    for (const IconImage& img : images) {
        bool fits = img.size >= want;
        if (!best) {
            best = &img;
            continue;
        }
        bool bestFits = best->size >= want;
        if (fits && (!bestFits || img.size < best->size)) best = &img;
        if (!fits && !bestFits && img.size > best->size) best = &img;
    }
    if (!best) return nullptr;
    // Built at the image's own size, not at the wanted one. The caller owns the result and must
    // destroy it.
    return CreateIconFromResourceEx(const_cast<PBYTE>(best->bits), best->length, TRUE,
                                    0x00030000, best->size, best->size, LR_DEFAULTCOLOR);
}

// The menu, the icon and the plain flags belong to the window's thread and need no lock. items_ is
// changed on that thread under mu_, so that other threads can read it under the same lock. An
// item's number is its index in items_ and also its position in the menu.
class WindowTray final : public Tray {
public:
    WindowTray(std::function<void()> onExit, std::function<void()> onResume)
        : onExit_(std::move(onExit)), onResume_(std::move(onResume)) {}

    // Must run on the thread that will pump the messages, as the window belongs to its creator. On
    // false nothing has been published and the object must not be used as a tray.
    bool create() {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowTray::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = trayWindowClass;
        // The result is not needed: if the class is missing, creating the window fails and is
        // reported there.
        RegisterClassExW(&wc);
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A hidden top-level window rather than a message-only one: only those receive the
        // TaskbarCreated broadcast.
        hwnd_ = CreateWindowExW(0, trayWindowClass, L"Orsan VPN", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, inst, this);
        if (!hwnd_) return false;
        // We run elevated and Explorer does not: without this the broadcast is dropped.
        if (taskbarCreated_) ChangeWindowMessageFilterEx(hwnd_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
        // From here on onWindow can tell this thread from the others.
        thread_ = GetCurrentThreadId();
        menu_ = CreatePopupMenu();
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, inst,
                               nullptr);
        if (tip_) {
            TTTOOLINFOW ti{};
            // The size without the structure's last member, which common controls before version 6
            // also accept.
            ti.cbSize = TTTOOLINFOW_V2_SIZE;
            // A tracking tip: it shows and moves only by the messages of showItemTip and
            // hideItemTip, not by hovering.
            ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
            ti.hwnd = hwnd_;
            ti.uId = 1;
            ti.lpszText = const_cast<wchar_t*>(L"");
            SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
            // Setting a width is also what lets a long tip wrap onto several lines.
            SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
        }
        theWindow = hwnd_;
        theMenu = menu_;
        return true;
    }

    void setIcon(const TrayIcon& icon) override {
        onWindow([&] {
            // Keeps a copy of the whole file, because a DPI change or an Explorer restart picks an
            // image from it again.
            ico_ = std::string(icon.ico);
            refreshIcon();
            showIcon();
        });
    }

    void setTooltip(const std::string& text) override {
        onWindow([&] {
            tooltip_ = wide(text);
            // A flag of its own, so that an empty text also counts as set and lets the icon
            // appear.
            hasTooltip_ = true;
            showIcon();
        });
    }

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

    void addSeparator() override {
        // A separator takes up an index too, which keeps items_ in step with the menu positions.
        TrayEntry e;
        e.separator = true;
        add(std::move(e));
    }

    void setTitle(TrayItem item, const std::string& title) override {
        change(item, [&](TrayEntry& e) { e.title = title; });
    }
    void setDisabled(TrayItem item, bool disabled) override {
        change(item, [&](TrayEntry& e) { e.disabled = disabled; });
    }
    void setChecked(TrayItem item, bool checked) override {
        change(item, [&](TrayEntry& e) { e.checked = checked; });
    }

    bool checked(TrayItem item) override {
        // Reads the list directly instead of going through the window, so it does not wait for the
        // message loop. Separators and unknown items count as unchecked.
        std::lock_guard lock(mu_);
        return valid(item) && items_[static_cast<size_t>(item)].checked;
    }

    std::optional<TrayItem> waitClick() override { return gate_.wait(); }

    void quit() override {
        // The first call wins, whether it comes from a task, WM_CLOSE or the end of the session.
        if (quitRequested_.exchange(true)) return;
        gate_.close();
        // Posted, so the caller does not wait for the tear-down.
        PostMessageW(hwnd_, quitMessage, 0, 0);
    }

private:
    // Runs fn on the window's thread and waits for it; nothing once the window is gone.
    void onWindow(const std::function<void()>& fn) {
        if (GetCurrentThreadId() == thread_) {
            fn();
            return;
        }
        // Blocks until the handler returns, so fn may capture the caller's locals by reference.
        // Never call it with mu_ held: the functions passed in take that lock on the window's
        // thread, and both sides would wait forever.
        SendMessageW(hwnd_, applyMessage, 0, reinterpret_cast<LPARAM>(&fn));
    }

    bool valid(TrayItem item) const {
        return item >= 0 && static_cast<size_t>(item) < items_.size() &&
               !items_[static_cast<size_t>(item)].separator;
    }

    TrayItem add(TrayEntry e) {
        // Stays -1 when the window is gone and the function never runs; valid rejects that number
        // in later calls.
        TrayItem id = -1;
        onWindow([&] {
            {
                std::lock_guard lock(mu_);
                items_.push_back(e);
                id = static_cast<TrayItem>(items_.size() - 1);
            }
            MENUITEMINFOW mi = itemInfo(id, e);
            // Inserted by position: the new index equals the number of earlier entries, so the
            // item lands at the end.
            InsertMenuItemW(menu_, static_cast<UINT>(id), TRUE, &mi);
        });
        return id;
    }

    template <class F>
    void change(TrayItem item, F fn) {
        // The entry is edited under the lock and copied, and the menu is updated from the copy
        // after the lock is released. Separators and unknown items are ignored.
        onWindow([&] {
            TrayEntry e;
            {
                std::lock_guard lock(mu_);
                if (!valid(item)) return;
                fn(items_[static_cast<size_t>(item)]);
                e = items_[static_cast<size_t>(item)];
            }
            MENUITEMINFOW mi = itemInfo(item, e);
            SetMenuItemInfoW(menu_, static_cast<UINT>(item), TRUE, &mi);
        });
    }

    // Valid during the call that uses it only: the title lives in text_.
    MENUITEMINFOW itemInfo(TrayItem id, const TrayEntry& e) {
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
        // showMenu and showItemTip subtract the same offset to get back to the index.
        mi.wID = trayFirstCommand + static_cast<UINT>(id);
        if (e.separator) {
            mi.fMask = MIIM_ID | MIIM_FTYPE;
            mi.fType = MFT_SEPARATOR;
            return mi;
        }
        mi.fType = MFT_STRING;
        mi.fState = (e.checked ? MFS_CHECKED : MFS_UNCHECKED) | (e.disabled ? MFS_DISABLED : MFS_ENABLED);
        // Overwritten by the next call, so two results must not be in use at once.
        text_ = menuText(e.title);
        mi.dwTypeData = text_.data();
        mi.cch = static_cast<UINT>(text_.size());
        return mi;
    }

    NOTIFYICONDATAW iconData() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = iconId;
        // Without an image the icon flag is left out, which removeIcon relies on when it runs
        // before setIcon.
        nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
        nid.uCallbackMessage = trayCallbackMessage;
        nid.hIcon = icon_;
        // 127 characters and the terminating zero; a pair of surrogates is never split.
        size_t n = std::min<size_t>(tooltip_.size(), std::size(nid.szTip) - 1);
        // For 200 characters n starts at 127; if the character at index 126 is the first half of a
        // pair, n drops to 126. The zeroed structure supplies the terminator.
        if (n > 0 && n < tooltip_.size() && tooltip_[n - 1] >= 0xD800 && tooltip_[n - 1] < 0xDC00) --n;
        std::memcpy(nid.szTip, tooltip_.data(), n * sizeof(wchar_t));
        return nid;
    }

    // Adds the icon to the notification area once it has its image and tooltip, then
    // updates it. The shell gives up after a few seconds while Explorer is busy, and a call
    // it gave up on may still take effect: so a failed update is tried as the other message.
    void showIcon() {
        if (removed_ || !icon_ || !hasTooltip_) return;
        NOTIFYICONDATAW nid = iconData();
        DWORD first = added_ ? NIM_MODIFY : NIM_ADD;
        DWORD other = added_ ? NIM_ADD : NIM_MODIFY;
        // If an add was reported as failed but took effect, added_ is false and the next NIM_ADD
        // fails on the existing icon; NIM_MODIFY then succeeds and sets added_ right again.
        added_ = notifyIcon(first, &nid) || notifyIcon(other, &nid);
    }

    void removeIcon() {
        if (removed_) return;
        // Never reset, so a later setIcon, setTooltip or Explorer restart cannot bring the icon
        // back.
        removed_ = true;
        NOTIFYICONDATAW nid = iconData();
        notifyIcon(NIM_DELETE, &nid);
    }

    // The quit request's tear-down, once. The icon goes at once: the tear-down may take
    // seconds, and the menu no longer opens.
    void beginExit() {
        // WM_ENDSESSION calls this directly and quitMessage may arrive as well; onExit_ must run
        // once.
        if (exitStarted_) return;
        exitStarted_ = true;
        removeIcon();
        // A task, so that the window goes on answering messages while onExit_ works.
        startTask([this] {
            onExit_();
            // The signal serves WM_ENDSESSION, which blocks the window's thread and cannot see a
            // posted message; the message after it serves the ordinary quit.
            exited_.fire();
            PostMessageW(hwnd_, exitedMessage, 0, 0);
        });
    }

    void finish() {
        // After a session end, exitedMessage may still ask for this a second time.
        if (finished_) return;
        finished_ = true;
        // Cleared before the window is destroyed, so that trayWindow does not hand out a dead
        // handle.
        theWindow = nullptr;
        theMenu = nullptr;
        DestroyWindow(hwnd_);
        // Makes GetMessageW return 0, which ends the loop in runTray.
        PostQuitMessage(0);
    }

    void refreshIcon() {
        HICON next = iconForDpi(ico_, hwnd_);
        // If no image can be loaded, the previous icon stays in use.
        if (!next) return;
        if (icon_) DestroyIcon(icon_);
        icon_ = next;
    }

    void showMenu() {
        if (quitRequested_) return;
        POINT pt{};
        GetCursorPos(&pt);
        // The menu closes on a click elsewhere only when our window is in the foreground.
        SetForegroundWindow(hwnd_);
        // TPM_RETURNCMD hands the choice back as the return value instead of sending WM_COMMAND; 0
        // means that nothing was chosen.
        UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
        int cmd = static_cast<int>(TrackPopupMenuEx(menu_, flags, pt.x, pt.y, hwnd_, nullptr));
        // The customary empty message after a notification-area menu, without which the next menu
        // may close as soon as it opens.
        PostMessageW(hwnd_, WM_NULL, 0, 0);
        hideItemTip();
        if (cmd < static_cast<int>(trayFirstCommand)) return;
        TrayItem item = cmd - static_cast<int>(trayFirstCommand);
        bool enabled;
        {
            // The open menu runs its own message loop, in which a change may have disabled the
            // item, so its state is looked up now.
            std::lock_guard lock(mu_);
            enabled = valid(item) && !items_[static_cast<size_t>(item)].disabled;
        }
        if (enabled) gate_.offer(item);
    }

    void showItemTip(UINT command) {
        TrayItem item = static_cast<TrayItem>(command) - static_cast<TrayItem>(trayFirstCommand);
        std::wstring text;
        {
            std::lock_guard lock(mu_);
            if (valid(item)) text = wide(items_[static_cast<size_t>(item)].tooltip);
        }
        if (!tip_ || text.empty()) {
            hideItemTip();
            return;
        }
        RECT rc{};
        if (!GetMenuItemRect(nullptr, menu_, static_cast<UINT>(item), &rc)) {
            POINT pt{};
            GetCursorPos(&pt);
            // With no rectangle for the item, the pointer's position stands in, as a strip 16
            // pixels wide.
            rc = RECT{pt.x, pt.y, pt.x + 16, pt.y};
        }
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = hwnd_;
        ti.uId = 1;
        // Kept in a member so that the text outlives this call.
        tipText_ = text;
        ti.lpszText = tipText_.data();
        SendMessageW(tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
        auto bubble = static_cast<DWORD>(SendMessageW(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti)));
        SIZE size{LOWORD(bubble), HIWORD(bubble)};
        MONITORINFO mon{};
        mon.cbSize = sizeof mon;
        // The primary screen, used only if the item's monitor cannot be queried.
        RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        if (GetMonitorInfoW(MonitorFromRect(&rc, MONITOR_DEFAULTTONEAREST), &mon)) screen = mon.rcMonitor;
        POINT at = itemTipPosition(rc, size, screen);
        SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
        SendMessageW(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
        // The bubble's own size is sure only once it shows.
        RECT shown{};
        if (GetWindowRect(tip_, &shown)) {
            POINT better = itemTipPosition(rc, SIZE{shown.right - shown.left, shown.bottom - shown.top}, screen);
            // The width affects only x, so a different height needs no move.
            if (better.x != at.x) SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(better.x, better.y));
        }
    }

    void hideItemTip() {
        if (!tip_) return;
        TTTOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = hwnd_;
        ti.uId = 1;
        SendMessageW(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
    }

    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
        // The number is registered at run time and cannot be a case label. It is 0 if registration
        // failed, and 0 is also WM_NULL, which showMenu posts; hence the second test.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            // Explorer restarted: its notification area has forgotten us.
            added_ = false;
            refreshIcon();
            showIcon();
            return 0;
        }
        switch (msg) {
            // The function belongs to the sender, which stays blocked until this returns.
            case applyMessage:
                (*reinterpret_cast<const std::function<void()>*>(lp))();
                return 1;
            case trayCallbackMessage:
                // No NIM_SETVERSION is sent, so lParam is the mouse message itself.
                if (lp == WM_LBUTTONUP || lp == WM_RBUTTONUP) showMenu();
                return 0;
            case WM_MENUSELECT:
                // This pair of values means that the menu has closed.
                if (HIWORD(wp) == 0xFFFF && lp == 0) {
                    hideItemTip();
                } else if (!(HIWORD(wp) & (MF_POPUP | MF_SEPARATOR))) {
                    // The low word is a command only for ordinary items; for a submenu it would be
                    // a position.
                    showItemTip(LOWORD(wp));
                } else {
                    hideItemTip();
                }
                return 0;
            case WM_EXITMENULOOP:
                hideItemTip();
                return 0;
            case WM_DPICHANGED:
                refreshIcon();
                showIcon();
                return 0;
            case quitMessage:
                beginExit();
                return 0;
            case exitedMessage:
                finish();
                return 0;
            // taskkill without /f and installers close the window: that is a quit.
            case WM_CLOSE:
                quit();
                return 0;
            // Sent on every wake, also when no user is there to touch the machine.
            case WM_POWERBROADCAST:
                if (wp == PBT_APMRESUMEAUTOMATIC && onResume_) onResume_();
                return TRUE;
            case WM_QUERYENDSESSION:
                return TRUE;
            case WM_ENDSESSION:
                // The session may end the process as soon as this returns.
                if (wp) {
                    quit();
                    // Called directly, because the quitMessage that quit has just posted would not
                    // be handled before this case returns.
                    beginExit();
                    exited_.waitFor(sessionEndWait);
                    // Runs even if the wait timed out.
                    finish();
                }
                return 0;
            default:
                return DefWindowProcW(hwnd_, msg, wp, lp);
        }
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            // Messages are handled before CreateWindowExW returns, and handle passes hwnd_ to
            // DefWindowProcW, so it has to be set here.
            static_cast<WindowTray*>(cs->lpCreateParams)->hwnd_ = hwnd;
        }
        auto* self = reinterpret_cast<WindowTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // The few messages that come before WM_NCCREATE find no object yet.
        if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
        return self->handle(msg, wp, lp);
    }

    std::function<void()> onExit_;
    std::function<void()> onResume_;
    HWND hwnd_ = nullptr;
    DWORD thread_ = 0;
    HMENU menu_ = nullptr;
    HWND tip_ = nullptr;
    // Owned: refreshIcon destroys the old one when it puts in the next.
    HICON icon_ = nullptr;
    UINT taskbarCreated_ = 0;
    bool added_ = false;
    bool hasTooltip_ = false;
    bool removed_ = false;
    bool exitStarted_ = false;
    bool finished_ = false;
    Signal exited_;
    std::string ico_;
    std::wstring tooltip_;
    std::wstring text_;
    std::wstring tipText_;
    std::mutex mu_;  // items_: read by checked() and clicks from other tasks
    // Entries are only appended, never removed or moved, so an item's number stays good for the
    // life of the tray.
    std::vector<TrayEntry> items_;
    ClickGate gate_;
    // Atomic because quit may be called from any thread while showMenu reads it.
    std::atomic<bool> quitRequested_{false};
};

}  // namespace

HWND trayWindow() { return theWindow; }
HMENU trayMenu() { return theMenu; }
void setNotifyIconCall(NotifyIconCall call) { notifyIconCall = call; }

POINT itemTipPosition(const RECT& item, SIZE tip, const RECT& screen) {
    constexpr LONG gap = 2;
    LONG x = item.right + gap;
    // With an item from 1600 to 1800, a tip 200 wide and the screen ending at 1920, 1802 + 200 is
    // too far, so the tip goes to the left at 1600 - 2 - 200 = 1398. It never starts left of the
    // screen's edge.
    if (x + tip.cx > screen.right) x = std::max(screen.left, item.left - gap - tip.cx);
    return POINT{x, item.top};
}

// Blocks until the tray has quit, so it takes over the calling thread.
void runTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit,
             const std::function<void()>& onResume) {
    // Tasks may still call the tray while the process ends, so it is never freed.
    auto* tray = new WindowTray(onExit, onResume);
    if (!tray->create()) {
        // Without a window onReady never runs, and the tear-down is done here on the calling
        // thread.
        onExit();
        return;
    }
    // onReady needs a thread of its own: what it sends to the window is answered only by the loop
    // below. It is copied into the task.
    startTask([tray, onReady] { onReady(*tray); });
    MSG msg;
    // GetMessageW returns -1 on an error, which must end the loop just as 0 does.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace orsan::platform
