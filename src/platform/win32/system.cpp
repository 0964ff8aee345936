/*
 * Collects the process-level Windows calls behind the platform interface, from the DLL search
 * order to console output. The functions are independent and share no state; shellOpen alone
 * remembers something, whether its thread could join a COM apartment. It also takes the longest
 * path: desktopShell walks from the shell's list of windows to the desktop's dispatch object, and
 * ShellExecute is called on that object, so the shell's process does the opening. Com and Bstr
 * give back what that path has acquired at every early return.
 */
#include "platform/system.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include "platform/win32/system_library.h"
#include "platform/win32/util.h"

// Reports the running system's version whatever the program's manifest declares, which
// GetVersionExW does not.
extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

namespace orsan::platform {

using win32::wide;

// Governs only later loads that name a DLL without a full path, so it has to run before them.
void restrictLibrarySearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

InstanceGuard createInstanceGuard(const std::string& name) {
    // The first process keeps the handle open for its life; the system drops it at the end.
    HANDLE h = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    // A second process also gets a valid handle to the same mutex; only the last error tells the
    // two cases apart, so no other system call may come in between.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (h) CloseHandle(h);
        return InstanceGuard::alreadyHeld;
    }
    return h ? InstanceGuard::acquired : InstanceGuard::failed;
}

void showMessageBox(const std::string& text, const std::string& caption, unsigned style) {
    using Fn = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
    if (auto fn = win32::procMessageBoxW.as<Fn>()) fn(nullptr, wide(text).c_str(), wide(caption).c_str(), style);
}

namespace {

// Releases a COM interface pointer at the end of the scope.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    // For an empty holder only: a pointer already held would be overwritten without its Release.
    void** out() { return reinterpret_cast<void**>(&p); }
};

struct Bstr {
    BSTR b;
    explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
};

// The desktop's shell dispatch object: the desktop window's folder view of the user's own
// shell, an unelevated process of its own.
bool desktopShell(Com<IShellDispatch2>& out) {
    Com<IShellWindows> windows;
    if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.out())))
        return false;
    VARIANT location{}, root{};
    location.vt = VT_I4;
    location.lVal = 0;  // the desktop
    root.vt = VT_EMPTY;
    long window = 0;
    Com<IDispatch> desktop;
    // Compared with S_OK because S_FALSE would pass SUCCEEDED as well.
    if (windows.p->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &desktop.p) != S_OK ||
        !desktop.p)
        return false;
    Com<IServiceProvider> services;
    Com<IShellBrowser> browser;
    Com<IShellView> view;
    Com<IDispatch> background;
    Com<IShellFolderViewDual> folderView;
    Com<IDispatch> application;
    // Each step uses the pointer filled by the one before, and && stops at the first failure, so
    // no null pointer is called through.
    return SUCCEEDED(desktop.p->QueryInterface(IID_IServiceProvider, services.out())) &&
           SUCCEEDED(services.p->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out())) &&
           SUCCEEDED(browser.p->QueryActiveShellView(&view.p)) && view.p &&
           SUCCEEDED(view.p->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out())) &&
           SUCCEEDED(background.p->QueryInterface(IID_IShellFolderViewDual, folderView.out())) &&
           SUCCEEDED(folderView.p->get_Application(&application.p)) && application.p &&
           SUCCEEDED(application.p->QueryInterface(IID_IShellDispatch2, out.out()));
}

}  // namespace

bool shellOpen(const std::string& target) {
    // COM calls from a thread of a single-threaded apartment, which it joins once and
    // stays in.
    thread_local bool apartment = [] {
        using Fn = HRESULT WINAPI(LPVOID, DWORD);
        // S_FALSE, for a thread already in such an apartment, counts as success. A thread that is
        // in the multithreaded one fails, and that answer is kept for its life.
        auto init = win32::procCoInitializeEx.as<Fn>();
        return init && SUCCEEDED(init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    }();
    if (!apartment) return false;
    Com<IShellDispatch2> shell;
    if (!desktopShell(shell)) return false;
    // The shell's window may take the foreground for what it opens.
    CoAllowSetForegroundWindow(shell.p, nullptr);
    Bstr file(wide(target));
    VARIANT none{}, verb{}, show{};
    none.vt = VT_EMPTY;
    Bstr open(L"open");
    verb.vt = VT_BSTR;
    // Only borrowed: open frees the string, so verb must not be passed to VariantClear.
    verb.bstrVal = open.b;
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    return file.b && SUCCEEDED(shell.p->ShellExecute(file.b, none, none, verb, show));
}

std::optional<OsVersion> osVersionNumbers() {
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = 284;
    // Five DWORDs (20), 128 wide characters (256) and the trailing small fields (8) make 284.
    static_assert(sizeof info == 284);
    if (RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) return std::nullopt;
    return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

void writeConsoleLine(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The handle is null in a process without a standard output.
    if (!out || out == INVALID_HANDLE_VALUE) return;
    std::string line(text);
    line += '\n';
    DWORD n = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

}  // namespace orsan::platform
