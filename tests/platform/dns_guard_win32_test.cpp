#include <gtest/gtest.h>

#include "platform/dns_guard.h"
#include "platform/netroute.h"
#include "platform/win32/system_library.h"

namespace orsan::platform {
namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST(DnsGuard, BindsTheFilteringEngineFromTheSystemDirectory) {
    HMODULE fwp = win32::loadSystemLibrary(L"fwpuclnt.dll");
    ASSERT_NE(fwp, nullptr);
    for (const char* name : {"FwpmEngineOpen0", "FwpmEngineClose0", "FwpmTransactionBegin0", "FwpmTransactionCommit0",
                             "FwpmTransactionAbort0", "FwpmSubLayerAdd0", "FwpmFilterAdd0"})
        EXPECT_NE(GetProcAddress(fwp, name), nullptr) << name;
}

// Where the filtering engine works (Windows, elevated) the guard goes on, and again in
// place of itself: its sublayer's fixed key is free again only once the first session has
// ended. Wine's engine is a stub that refuses the session; then the error names that call,
// after the tunnel's LUID was found.
TEST(DnsGuard, TurnsOnOrSaysWhichCallFailed) {
    auto interfaces = netInterfaces();
    ASSERT_FALSE(interfaces.empty());
    std::uint32_t index = interfaces.front().index;
    Failure first = installDnsGuard(index);
    if (first) {
        EXPECT_TRUE(startsWith(first->text(), "Fwpm")) << first->text();
        EXPECT_NE(first->text().find(": код 0x"), std::string::npos) << first->text();
        removeDnsGuard();
        GTEST_SKIP() << "the filtering engine refused: " << first->text();
    }
    EXPECT_FALSE(installDnsGuard(index));
    removeDnsGuard();
    removeDnsGuard();
    EXPECT_FALSE(installDnsGuard(index));
    removeDnsGuard();
}

TEST(DnsGuard, AnAdapterThatIsNotThereIsAnError) {
    Failure err = installDnsGuard(0x7FFFFFF0u);
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err->text(), "ConvertInterfaceIndexToLuid: код 0x")) << err->text();
    removeDnsGuard();
    removeLeftoverDnsGuard();
}

}  // namespace
}  // namespace orsan::platform
