/*
 * Opens a Wintun adapter and presents it as a TunDevice. openTun resolves the library's functions,
 * creates the adapter under an identity hashed from its name, starts a session and gives the
 * handles to a WintunTun, whose destructor releases them. Incoming packets go from the session's
 * ring to the callback given to receive; send copies outgoing ones into the ring. stop sets a flag
 * and an event, which together end a waiting receive. A module set by useWintunLibrary has to be
 * there before openTun, unless wintun.dll is already loaded in the process.
 */
#include "platform/tun.h"
#include "platform/win32/util.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace orsan::platform {

namespace {

// Wintun's exported functions, declared from its published API description.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                               const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, void* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// The device keeps its own copy of this table. The pointers are valid only while the library stays
// loaded, and nothing here holds a reference to it.
struct Wintun {
    CreateAdapterFn createAdapter;
    CloseAdapterFn closeAdapter;
    GetAdapterLuidFn getAdapterLuid;
    StartSessionFn startSession;
    EndSessionFn endSession;
    GetReadWaitEventFn getReadWaitEvent;
    ReceivePacketFn receivePacket;
    ReleaseReceivePacketFn releaseReceivePacket;
    AllocateSendPacketFn allocateSendPacket;
    SendPacketFn sendPacket;
};

// While this is null, loadFunctions looks for the module by its file name.
std::atomic<HMODULE> g_module{nullptr};

// 8 MiB: the ring absorbs bursts while the stack catches up.
constexpr DWORD ringCapacity = 0x800000;

using win32::wide;

std::string systemText(DWORD code) { return win32::systemErrorText(code); }

// F comes from the field passed in, so the field's type has to match the export's real signature:
// the cast through void* accepts anything.
template <class F>
bool resolve(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return out != nullptr;
}

Result<Wintun> loadFunctions() {
    HMODULE module = g_module.load();
    // Finds only a module that is already loaded, and does not raise its reference count.
    if (!module) module = GetModuleHandleW(L"wintun.dll");
    if (!module) return Error("библиотека Wintun не загружена");
    Wintun w{};
    const char* missing = nullptr;
    // The chain stops at the first absent export and reports that one. A table is returned only
    // with every pointer set, so callers need no null checks.
    if (!resolve(module, "WintunCreateAdapter", w.createAdapter)) missing = "WintunCreateAdapter";
    else if (!resolve(module, "WintunCloseAdapter", w.closeAdapter)) missing = "WintunCloseAdapter";
    else if (!resolve(module, "WintunGetAdapterLUID", w.getAdapterLuid)) missing = "WintunGetAdapterLUID";
    else if (!resolve(module, "WintunStartSession", w.startSession)) missing = "WintunStartSession";
    else if (!resolve(module, "WintunEndSession", w.endSession)) missing = "WintunEndSession";
    else if (!resolve(module, "WintunGetReadWaitEvent", w.getReadWaitEvent)) missing = "WintunGetReadWaitEvent";
    else if (!resolve(module, "WintunReceivePacket", w.receivePacket)) missing = "WintunReceivePacket";
    else if (!resolve(module, "WintunReleaseReceivePacket", w.releaseReceivePacket)) missing = "WintunReleaseReceivePacket";
    else if (!resolve(module, "WintunAllocateSendPacket", w.allocateSendPacket)) missing = "WintunAllocateSendPacket";
    else if (!resolve(module, "WintunSendPacket", w.sendPacket)) missing = "WintunSendPacket";
    if (missing) return Error(sformat("в библиотеке Wintun нет функции %s", missing));
    return w;
}

// The same name gives the same adapter identity on every run, so that the system keeps
// one network profile for it.
GUID guidForName(const std::string& name) {
    // Two 64-bit hashes in the FNV-1a manner run over the name's bytes; b has another start and an
    // extra addition, so the halves differ. Changing a constant here would give every existing
    // name a new adapter identity.
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : name) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    GUID g;
    g.Data1 = static_cast<unsigned long>(a >> 32);
    g.Data2 = static_cast<unsigned short>(a >> 16);
    // The top four bits become 4, the GUID version: low bits 0xabcd of a give 0x4bcd.
    g.Data3 = static_cast<unsigned short>((a & 0x0fff) | 0x4000);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b >> (8 * i));
    // The top two bits become binary 10, the standard GUID variant: 0xff turns into 0xbf.
    g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3f) | 0x80);
    return g;
}

class WintunTun : public TunDevice {
public:
    WintunTun(Wintun api, AdapterHandle adapter, SessionHandle session, HANDLE readEvent,
              HANDLE stopEvent, std::string name)
        : api_(api), adapter_(adapter), session_(session), readEvent_(readEvent),
          stopEvent_(stopEvent), name_(std::move(name)) {}

    // The session goes before the adapter it runs on. readEvent_ belongs to the session and must
    // not be closed here. No thread may still be inside receive or send.
    ~WintunTun() override {
        api_.endSession(session_);
        api_.closeAdapter(adapter_);
        CloseHandle(stopEvent_);
    }

    // Delivers one batch: everything in the ring until it is empty, then true, so the caller calls
    // again for more. False means stopped or failed. The stop flag is read before and after a
    // batch, not between its packets.
    bool receive(const std::function<void(std::span<const std::uint8_t>)>& onPacket) override {
        for (;;) {
            if (stopped_.load()) return false;
            bool got = false;
            for (;;) {
                DWORD size = 0;
                BYTE* packet = api_.receivePacket(session_, &size);
                if (!packet) {
                    DWORD err = GetLastError();
                    if (err == ERROR_NO_MORE_ITEMS) break;
                    return false;
                }
                got = true;
                // The span points into the ring itself and is valid only during the callback;
                // whatever must last longer has to be copied.
                onPacket(std::span<const std::uint8_t>(packet, size));
                // A held packet would block the ring behind it.
                api_.releaseReceivePacket(session_, packet);
            }
            if (got) return !stopped_.load();
            HANDLE events[2] = {readEvent_, stopEvent_};
            // Either event ends the wait. If both are set, the lower index wins and the read event
            // is reported; the flag check at the top of the loop then notices the stop. The stop
            // event alone, or a failed wait, returns false.
            DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0) return false;
        }
    }

    bool send(std::span<const std::uint8_t> packet) override {
        // Allocation reserves room in the ring that sendPacket hands over, so the copy must be
        // complete before that call, and each successful allocation needs its send.
        BYTE* out = api_.allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
        if (!out) return false;  // ring full: dropped like on a busy link
        std::memcpy(out, packet.data(), packet.size());
        api_.sendPacket(session_, out);
        return true;
    }

    void stop() override {
        // The flag goes first, so that a receive woken by the event already sees it. Neither is
        // ever reset: a stopped device stays stopped.
        stopped_.store(true);
        SetEvent(stopEvent_);
    }

    const std::string& name() const override { return name_; }

private:
    Wintun api_;
    AdapterHandle adapter_;
    SessionHandle session_;
    HANDLE readEvent_;
    HANDLE stopEvent_;
    std::string name_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

void useWintunLibrary(void* module) { g_module.store(static_cast<HMODULE>(module)); }

// Each failure after the adapter exists undoes the earlier steps in reverse order before returning
// the error.
Result<std::unique_ptr<TunDevice>> openTun(const TunOptions& options) {
    // The size is in UTF-8 bytes, and UTF-16 never takes more units than that, so the wide name
    // also fits in 127. A name of 64 Cyrillic letters is 128 bytes and is refused.
    if (options.name.empty() || options.name.size() > 127) {
        return Error(sformat("недопустимое имя адаптера: %s", options.name));
    }
    auto api = loadFunctions();
    if (!api) return api.error();
    auto name = wide(options.name);
    GUID guid = guidForName(options.name);
    AdapterHandle adapter = api->createAdapter(name.c_str(), L"OrsanVPN", &guid);
    if (!adapter) {
        // An adapter left with that identity (a crashed run) must not stop us: take a
        // fresh one; the old holder of the name gets renamed by the library.
        adapter = api->createAdapter(name.c_str(), L"OrsanVPN", nullptr);
    }
    if (!adapter) {
        return Error(sformat("не удалось создать адаптер %s: %s", options.name,
                             systemText(GetLastError())));
    }
    SessionHandle session = api->startSession(adapter, ringCapacity);
    if (!session) {
        // Read before the cleanup, which could overwrite the thread's last error.
        DWORD err = GetLastError();
        api->closeAdapter(adapter);
        return Error(sformat("не удалось запустить сеанс адаптера %s: %s", options.name,
                             systemText(err)));
    }
    HANDLE readEvent = api->getReadWaitEvent(session);
    // Manual reset, so one stop also ends later waits.
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!readEvent || !stopEvent) {
        DWORD err = GetLastError();
        if (stopEvent) CloseHandle(stopEvent);
        api->endSession(session);
        api->closeAdapter(adapter);
        return Error(sformat("не удалось запустить сеанс адаптера %s: %s", options.name,
                             systemText(err)));
    }
    // From here the device owns the session, the adapter and the stop event.
    return std::unique_ptr<TunDevice>(
        new WintunTun(*api, adapter, session, readEvent, stopEvent, options.name));
}

}  // namespace orsan::platform
