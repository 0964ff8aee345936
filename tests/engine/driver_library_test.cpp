/*
 * Tests installVerifiedLibrary, which puts a library image at a path and then hands the file to a
 * loader callback. A file that already holds exactly the image is kept; otherwise it is written
 * anew, and the loader runs in either case. Failures to save and to load both come back as driver
 * errors with their own text. The loaders here are lambdas that record or check what they get, so
 * no real library is needed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/driver_library.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

namespace fs = std::filesystem;

// The row with the same length but other content shows that comparing sizes is not enough: the
// bytes decide whether a file is kept.
TEST(DriverLibrary, FileIsVerifiedAndHeldWhileLoading) {
    test::TempAppData env;
    const std::string image = "MZ image of the driver library";
    const std::string path = (env.root() / "wintun.dll").string();
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        bool kept;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"same content kept", image, true},
        {"same length, other content", std::string(image.size(), 'x'), false},
        {"other length", "short", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        // Dating the file two days back makes a rewrite visible: a kept file stays at this time, a
        // rewritten one lands about 48 hours later, far beyond the one hour allowed below.
        auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
        if (c.before) {
            ASSERT_TRUE(platform::writeWholeFile(path, *c.before, 420));
            fs::last_write_time(path, old);
        }
        bool loaded = false;
        // The checks run inside the callback because the file must already be complete when the
        // loader sees it.
        Failure f = installVerifiedLibrary(path, image, [&](const std::string& p) -> Failure {
            loaded = true;
            // By the name the system gives the checked file.
            EXPECT_TRUE(fs::equivalent(fs::u8path(p), fs::u8path(path))) << p;
            EXPECT_EQ(platform::readWholeFile(p), image);
#ifdef _WIN32
            // Held against writing until the load has returned.
            EXPECT_FALSE(platform::writeWholeFile(p, "planted", 420));
#endif
            return std::nullopt;
        });
        EXPECT_FALSE(f);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(platform::readWholeFile(path), image);
        // A rewrite moves the time stamp to now; some file systems round it.
        bool untouched = fs::last_write_time(path) - old < std::chrono::hours(1);
        EXPECT_EQ(untouched, c.kept);
    }
}

TEST(DriverLibrary, FailuresAreDriverErrors) {
    test::TempAppData env;
    std::string folder = (env.root() / "wintun.dll").string();
    // A folder under the library's name makes saving fail. The loader passed next would succeed,
    // so the error can only come from the save.
    fs::create_directories(folder);
    Failure notSaved = installVerifiedLibrary(folder, "image", [](const std::string&) -> Failure { return std::nullopt; });
    ASSERT_TRUE(notSaved);
    EXPECT_TRUE(notSaved->isDriver());
    // The path and the system's reason.
    std::string saved = "не удалось сохранить драйвер: " + folder + ": ";
    // rfind with position 0 matches only at the start, making this a prefix test; the system's
    // reason after it varies and only has to be there.
    EXPECT_EQ(notSaved->text().rfind(saved, 0), 0u) << notSaved->text();
    EXPECT_GT(notSaved->text().size(), saved.size());

    std::string path = (env.root() / "other.dll").string();
    std::string named;
    Failure notLoaded = installVerifiedLibrary(path, "image", [&](const std::string& p) -> Failure {
        // The message carries the name given to the loader, which may be spelled differently from
        // path, so it is recorded for the comparison.
        named = p;
        return Error(p + ": bad image");
    });
    ASSERT_TRUE(notLoaded);
    EXPECT_TRUE(notLoaded->isDriver());
    EXPECT_EQ(notLoaded->text(), "не удалось загрузить драйвер Wintun: " + named + ": bad image");
}

}  // namespace
}  // namespace orsan
