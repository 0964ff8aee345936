#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "device/identity.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

// Another program holding device.json open without sharing it, as a scanner or a backup does.
HANDLE lockExclusively(const std::string& path) {
    std::u16string w = utf8ToUtf16(path);
    return CreateFileW(std::wstring(w.begin(), w.end()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(DeviceLocked, ALockedFileKeepsItsIdentity) {
    test::TempAppData appData;
    const std::string path = dataFile("device.json");
    const std::string id = newUUID();
    saveDevice(id, true);
    const auto saved = platform::readWholeFile(path);

    HANDLE held = lockExclusively(path);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(loadDevice(), std::make_tuple(std::string(), false, false));
    CloseHandle(held);
    EXPECT_EQ(platform::readWholeFile(path), saved);
    EXPECT_EQ(loadDevice(), std::make_tuple(id, true, false));

    // Held for a moment only: the read is tried again within the call.
    held = lockExclusively(path);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        Sleep(150);
        CloseHandle(held);
    });
    EXPECT_EQ(loadDevice(), std::make_tuple(id, true, false));
    release.join();
}

}  // namespace
}  // namespace orsan
