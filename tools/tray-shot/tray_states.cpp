// The program's own tray menu and connection controller over a scripted network, for the
// pictures in docs/tray: tray-shot clicks through the menu and decides, by a message to this
// program's window, how each held attempt ends. Runs under Wine beside tray-shot.
#include <windows.h>

#include <condition_variable>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>

#include "app/connection.h"
#include "app/controller_binding.h"
#include "app/tray_menu.h"
#include "base/signal.h"
#include "platform/tray.h"

namespace {

using namespace orsan;

constexpr wchar_t statesClass[] = L"OrsanVPNTrayStates";
// wParam 1: the held attempt gets through; 2: its server stays silent.
constexpr UINT outcomeMessage = WM_APP + 10;

std::mutex mu;
std::condition_variable cv;
int outcome = 0;

// Each attempt waits at its first probe for tray-shot's word.
bool heldProbe() {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return outcome != 0; });
    bool through = outcome == 1;
    outcome = 0;
    return through;
}

tunnelOps scriptedNetwork() {
    auto decided = std::make_shared<std::optional<bool>>();
    tunnelOps o;
    o.keyForConnect = [decided] {
        decided->reset();
        return Result<std::string>(std::string("6f1c2a4e-3b5d-4c7e-9a0b-1d2e3f405162"));
    };
    o.refreshServers = [] { return false; };
    o.currentServers = [] {
        serverList l;
        l.V = 1;
        l.Servers = {server{.ID = "a", .Name = "Мост", .Kind = "bridge", .Address = "192.0.2.10", .Port = 443,
                            .SNI = "www.orsan.test", .PBK = "3o5PbUDJTh8BQ1V9dbb5EJq7JJQDmr_uGn24j0R3IhY", .Flow = "xtls-rprx-vision"}};
        return l;
    };
    o.serverIPs = [](serverList&) { return serverAddresses{{"192.0.2.10"}, {}}; };
    o.prepareServerRoute = [](const std::vector<std::string>& ips) -> Result<tunnelState> {
        return tunnelState{"192.168.1.1", 4, ips};
    };
    o.setServerRoute = [](const std::string& gw, std::uint32_t ifIndex, const std::vector<std::string>& ips) {
        return tunnelState{gw, ifIndex, ips};
    };
    o.defaultGateway = []() -> Result<GatewayRoute> { return GatewayRoute{"192.168.1.1", 4}; };
    o.serverRoutesPinned = [](const tunnelState&) { return true; };
    o.teardownRoutes = [](const std::vector<std::string>&) {};
    o.freePort = [](int preferred) { return preferred; };
    o.engineConfig = [](const std::string&, int, const serverList&, const std::string&) { return std::string(); };
    o.logPath = [] { return std::string(); };
    o.startEngine = [](const std::string&, std::uint32_t) -> Result<std::shared_ptr<engine>> {
        return std::make_shared<engine>();
    };
    o.stopEngine = [](engine&) {};
    o.writeEngine = [](const std::shared_ptr<engine>&, const std::string&) { return true; };
    o.probeServer = [decided](int) {
        if (!*decided) *decided = heldProbe();
        return **decided;
    };
    o.configureTun = [] { return Failure(); };
    o.probeTun = [] { return true; };
    o.messageBox = [](const std::string&) {};
    o.log = [](const std::string&) {};
    return o;
}

// The menu's controller; the supervision loops stay idle so that only the clicks and the
// scripted attempts change the state.
class ScriptedControl final : public BoundControl {
public:
    ScriptedControl() : BoundControl(scriptedNetwork()) {}

    void watchdog() override { idle_.wait(); }
    void listRefresher() override { idle_.wait(); }

private:
    Signal idle_;
};

LRESULT CALLBACK statesProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == outcomeMessage) {
        {
            std::lock_guard lock(mu);
            outcome = static_cast<int>(wp);
        }
        cv.notify_all();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = statesProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = statesClass;
    RegisterClassW(&wc);
    // Its own thread: the tray's run loop owns this one.
    std::thread([] {
        CreateWindowExW(0, statesClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
    static auto* control = new ScriptedControl();
    static auto* menu = new TrayMenu(*control, MenuActions{[] { return true; }, [](bool) {}, [](const std::string&) {},
                                                           "log.txt", "https://orsan.test/"});
    platform::runTray([](platform::Tray& tray) { menu->onReady(tray); }, [] { menu->onExit(); });
    return 0;
}
