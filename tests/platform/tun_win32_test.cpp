// The Wintun device against a fake library: this executable exports the Wintun functions
// itself and hands its own module to the device.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun.h"

namespace {

// One test's script and record: test bodies set the failure switches, and the exported functions
// below follow them and note what the device did. The mutex is there because a packet can arrive
// on one thread while the device receives on another.
struct FakeWintun {
    std::mutex mu;
    int creates = 0;
    // Counts down with each refused create, so 1 fails the first try and lets the next one
    // through.
    int failCreatesWithGuid = 0;  // a stale adapter holding the identity
    bool refuseAll = false;
    bool lastHadGuid = false;
    std::wstring name;
    DWORD capacity = 0;
    bool sessionEnded = false, adapterClosed = false;
    // Manual-reset: it stays signalled while packets wait and is cleared when a receive finds the
    // queue empty.
    HANDLE readEvent = nullptr;
    std::deque<std::vector<BYTE>> incoming;
    // held is the number of packets handed out and not yet released, and maxHeld its peak. A peak
    // of 1 proves that each packet was released before the next was taken.
    int held = 0, maxHeld = 0, receivedCalls = 0;
    std::vector<std::vector<BYTE>> sent;
    std::vector<BYTE> sendSlot;
};

// The exports are plain C functions with no test object to work on, so they reach the running
// test's state through this pointer. It must be set before the device makes its first call.
FakeWintun* fake = nullptr;
// Only the addresses are used, as non-null handles.
int adapterToken, sessionToken;

}  // namespace

extern "C" {
__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID* guid) {
    std::lock_guard lock(fake->mu);
    ++fake->creates;
    fake->lastHadGuid = guid != nullptr;
    // refuseAll refuses with or without a GUID, while the countdown refuses only creates that pass
    // one. With a count of 1, a create with a GUID fails and leaves 0, and a second create
    // succeeds.
    if (fake->refuseAll || (guid && fake->failCreatesWithGuid > 0)) {
        if (fake->failCreatesWithGuid > 0) --fake->failCreatesWithGuid;
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    fake->name = name;
    return &adapterToken;
}
__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) { fake->adapterClosed = true; }
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, void*) {}
__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD capacity) {
    fake->capacity = capacity;
    return &sessionToken;
}
__declspec(dllexport) void WINAPI WintunEndSession(void*) { fake->sessionEnded = true; }
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) { return fake->readEvent; }
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
    std::lock_guard lock(fake->mu);
    ++fake->receivedCalls;
    if (fake->incoming.empty()) {
        // The reset happens under the lock that arrive takes to queue a packet. A packet queued
        // after this emptiness check therefore gets its SetEvent after the reset, and the wake-up
        // is not lost.
        ResetEvent(fake->readEvent);
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    auto* p = new std::vector<BYTE>(std::move(fake->incoming.front()));
    fake->incoming.pop_front();
    *size = static_cast<DWORD>(p->size());
    fake->maxHeld = std::max(fake->maxHeld, ++fake->held);
    // The bytes live in a block that remembers its vector.
    auto* block = new BYTE[sizeof(void*) + p->size()];
    // The block is a pointer-sized header followed by the packet: on a 64-bit build 20 bytes of
    // packet make a block of 28, and the caller gets the address 8 bytes in.
    std::memcpy(block, &p, sizeof(void*));
    std::memcpy(block + sizeof(void*), p->data(), p->size());
    delete p;
    return block + sizeof(void*);
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
    std::lock_guard lock(fake->mu);
    --fake->held;
    // Steps back over the header to the address new[] returned. The offset must match the one used
    // in WintunReceivePacket.
    delete[] (packet - sizeof(void*));
}
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
    std::lock_guard lock(fake->mu);
    // A size limit plays the part of a full ring: a 60-byte packet passes and one of 5000 bytes is
    // refused.
    if (size > 4096) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return nullptr;
    }
    // There is one slot, so the pointer is good until the next allocation. The zero fill makes a
    // packet sent without being written differ from the expected bytes.
    fake->sendSlot.assign(size, 0);
    return fake->sendSlot.data();
}
__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE*) {
    std::lock_guard lock(fake->mu);
    fake->sent.push_back(fake->sendSlot);
}
}

namespace orsan::platform {
namespace {

// Installs the fake for one test. A device opened in a test body is a local there, so it is
// destroyed before TearDown takes the library and the event away.
class WintunDevice : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &state_;
        state_.readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A null name gives the module of the executable, where the exports above are found by
        // name.
        useWintunLibrary(GetModuleHandleW(nullptr));
    }
    void TearDown() override {
        useWintunLibrary(nullptr);
        CloseHandle(state_.readEvent);
        fake = nullptr;
    }
    // Queues first and signals afterwards, so a receiver woken by the event finds the packet.
    void arrive(std::vector<BYTE> packet) {
        {
            std::lock_guard lock(state_.mu);
            state_.incoming.push_back(std::move(packet));
        }
        SetEvent(state_.readEvent);
    }
    FakeWintun state_;
};

TEST_F(WintunDevice, CreatesTheNamedAdapterWithABigRingAndRemovesItAtTheEnd) {
    auto dev = openTun({"OrsanVPN", 1500});
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ(state_.name, L"OrsanVPN");
    EXPECT_TRUE(state_.lastHadGuid);
    // The bounds are 8 MiB and 16 MiB, both included.
    EXPECT_GE(state_.capacity, 8u << 20);
    EXPECT_LE(state_.capacity, 16u << 20);
    // Destroys the device here, so that its closing calls can be checked while the fake is still
    // in place.
    dev->reset();
    EXPECT_TRUE(state_.sessionEnded);
    EXPECT_TRUE(state_.adapterClosed);
}

TEST_F(WintunDevice, AnAdapterLeftByACrashedRunDoesNotStopTheStart) {
    state_.failCreatesWithGuid = 1;
    auto dev = openTun({"OrsanVPN", 1500});
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ(state_.creates, 2);
    // The second create came without a GUID, which is how it got past the adapter holding that
    // identity.
    EXPECT_FALSE(state_.lastHadGuid);
}

TEST_F(WintunDevice, FailuresAreErrorsWithTheirReason) {
    state_.refuseAll = true;
    auto refused = openTun({"OrsanVPN", 1500});
    ASSERT_FALSE(refused.ok());
    // rfind from position 0 matches only at the start. The reason after the prefix is left
    // unchecked.
    EXPECT_EQ(refused.error().text().rfind("не удалось создать адаптер OrsanVPN: ", 0), 0u)
        << refused.error().text();
    useWintunLibrary(nullptr);
    auto none = openTun({"OrsanVPN", 1500});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "библиотека Wintun не загружена");
}

TEST_F(WintunDevice, ReceiveDrainsEveryWaitingPacketAndReleasesEachAtOnce) {
    auto dev = openTun({"OrsanVPN", 1500});
    ASSERT_TRUE(dev.ok());
    auto& tun = **dev;
    // Length and fill both depend on i, so the packets can be told apart: the last one is 24 bytes
    // of value 4.
    for (int i = 0; i < 5; ++i) arrive(std::vector<BYTE>(static_cast<std::size_t>(20 + i), static_cast<BYTE>(i)));
    std::vector<std::vector<std::uint8_t>> got;
    // A single call has to deliver all five packets.
    ASSERT_TRUE(tun.receive([&](std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); }));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], std::vector<std::uint8_t>(24, 4));
    EXPECT_EQ(state_.maxHeld, 1);
    EXPECT_EQ(state_.held, 0);

    // A waiting receive wakes for a packet that arrives later, and for stop().
    std::thread later([&] {
        Sleep(100);
        arrive(std::vector<BYTE>(40, 9));
    });
    got.clear();
    ASSERT_TRUE(tun.receive([&](std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); }));
    later.join();
    ASSERT_EQ(got.size(), 1u);
    std::thread stopper([&] {
        Sleep(100);
        tun.stop();
    });
    // The queue is empty again, so this call waits until stop() ends it, and false tells the
    // caller to leave its loop.
    EXPECT_FALSE(tun.receive([](std::span<const std::uint8_t>) {}));
    stopper.join();
}

TEST_F(WintunDevice, SendCopiesIntoTheRingAndDropsWhenItIsFull) {
    auto dev = openTun({"OrsanVPN", 1500});
    ASSERT_TRUE(dev.ok());
    std::vector<std::uint8_t> packet(60, 0x45);
    EXPECT_TRUE((*dev)->send(packet));
    ASSERT_EQ(state_.sent.size(), 1u);
    EXPECT_EQ(state_.sent[0], std::vector<BYTE>(packet.begin(), packet.end()));
    EXPECT_FALSE((*dev)->send(std::vector<std::uint8_t>(5000, 1)));
}

}  // namespace
}  // namespace orsan::platform

namespace orsan::platform {
namespace {

// The stand-in library of builds without the official one, beside this test binary's tree.
TEST(WintunStandIn, LoadsAndRefusesTheAdapterWithItsReason) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    // The first cut removes the file name and the second its directory: C:\\b\\tests\\t.exe
    // becomes C:\\b\\tests, then C:\\b, to which the library's path is added.
    path = path.substr(0, path.find_last_of(L"\\/"));
    path = path.substr(0, path.find_last_of(L"\\/")) + L"\\tools\\wintun-standin\\wintun.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) GTEST_SKIP() << "no stand-in library built";
    useWintunLibrary(module);
    auto dev = openTun({"OrsanVPN", 1500});
    // Unhooked before the assertion, which returns on failure and would otherwise leave this
    // module in use for later tests.
    useWintunLibrary(nullptr);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().text().rfind("не удалось создать адаптер OrsanVPN: ", 0), 0u) << dev.error().text();
    FreeLibrary(module);
}

}  // namespace
}  // namespace orsan::platform
