#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/driver_library.h"
#include "engine/host.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/protected_folder.h"
#include "support/file_security.h"
#include "support/temp_env.h"

namespace orsan::embedded {
extern const unsigned char wintunImage[];
extern const std::size_t wintunImage_size;
}

namespace orsan {
namespace {

namespace fs = std::filesystem;

std::string moduleFile(HMODULE m) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n)).string();
}

// The embedded library (the stand-in in builds without the official one) goes into the
// administrators' folder, not the user's data directory, and is loaded from there; a
// second call does nothing.
TEST(DriverLibrary, EmbeddedLibraryLoadsFromTheProtectedFolder) {
    test::TempAppData env;
    auto folder = platform::ProtectedFolder::open();
    if (!folder && !test::keepsFileSecurity(env.root())) GTEST_SKIP() << "this system keeps no security descriptors on files";
    ASSERT_TRUE(folder) << folder.error().text();
    std::string path = folder->file("wintun.dll");
    folder = Error("let go");
    Failure f = loadWintun();
    ASSERT_FALSE(f) << f->text();
    EXPECT_EQ(platform::fileSize(path), embedded::wintunImage_size);
    EXPECT_FALSE(platform::fileSize((env.root() / "OrsanVPN" / "wintun.dll").string()).has_value());
    HMODULE loaded = GetModuleHandleW(L"wintun.dll");
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(fs::equivalent(moduleFile(loaded), path));
    // Loaded libraries cannot be deleted or replaced.
    EXPECT_FALSE(platform::removeFile(path));
    EXPECT_FALSE(loadWintun());
}

// The checked file is loaded by the name the system gives its handle, with the
// system-directory search for what the library imports.
TEST(DriverLibrary, LoadsTheCheckedFileByItsOwnName) {
    test::TempAppData env;
    std::string_view image(reinterpret_cast<const char*>(embedded::wintunImage), embedded::wintunImage_size);
    fs::path dir = env.root() / "driver";
    fs::create_directories(dir);
    std::string path = (dir / "orsan_driver.dll").string();
    std::string loadedFrom;
    Failure f = installVerifiedLibrary(path, image, [&](const std::string& p) {
        loadedFrom = p;
        return platform::loadLibraryByPath(p);
    });
    ASSERT_FALSE(f) << f->text();
    EXPECT_TRUE(fs::equivalent(loadedFrom, path)) << loadedFrom;
    HMODULE m = GetModuleHandleW(fs::path(loadedFrom).wstring().c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(fs::equivalent(moduleFile(m), path));
}

}  // namespace
}  // namespace orsan
