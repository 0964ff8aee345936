/*
 * Checks that file work in the data directory goes to the folder taken by holdDataDir, not to
 * whatever a link or a later swap puts at its path. The fixture holds the folder before each test
 * and lets go after it, since the hold outlives a single call. The tests write, read and delete
 * through the platform functions, then look at the disk by plain paths. Links lead to folders
 * whose content must stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/format.h"
#include "platform/data_folder.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/texts.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

namespace fs = std::filesystem;

// The error_code overloads report failure instead of throwing, so a caller can skip its test. The
// folder flag matters on Windows, where links to files and to folders are different kinds.
bool makeLink(const fs::path& target, const fs::path& link, bool folder) {
    std::error_code ec;
    if (folder) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
    return !ec;
}

// A file that cannot be read gives a text of its own, so missing and empty stay apart.
std::string contentOf(const fs::path& p) { return readWholeFile(p.string()).value_or("<none>"); }

// The data directory held as at start-up, in a fresh APPDATA below a fresh profile (HOME).
class HeldDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        Failure f = holdDataDir();
        ASSERT_FALSE(f) << f->text();
        dir = fs::u8path(dataDir());
        fs::create_directories(outside);
        ASSERT_TRUE(writeWholeFile((outside / "precious").string(), "precious", 0644));
    }
    // GoogleTest runs this even after a failed SetUp or test body, so the next test can hold its
    // own folder.
    void TearDown() override { letGoOfDataDir(); }

    // env must stand first: home and outside take their paths from it as they are built, and home
    // is restored before env goes.
    test::TempAppData env;
    test::ScopedEnv home{"HOME", env.root().string()};
    fs::path dir;
    fs::path outside = env.root() / "outside";
};

TEST_F(HeldDataDir, FileOperationsActInTheHeldFolder) {
    EXPECT_TRUE(fs::is_directory(dir));
    logf("строка %d", 1);
    EXPECT_NE(contentOf(dir / "log.txt").find("строка 1\r\n"), std::string::npos);
    // 384 is octal 0600, read and write for the owner alone. The second call replaces a file that
    // is already there.
    EXPECT_TRUE(replaceFile(dataFile("servers.json"), "list", 384));
    EXPECT_TRUE(replaceFile(dataFile("servers.json"), "list 2", 384));
    fileContent got = readFileAtMost(dataFile("servers.json"), 100);
    EXPECT_EQ(got.state, fileState::ok);
    EXPECT_EQ(got.data, "list 2");
    EXPECT_EQ(fileSize(dataFile("servers.json")), 6u);
    EXPECT_EQ(readFileAtMost(dataFile("device.json"), 100).state, fileState::missing);

    // The name imitates a temporary file left by a broken-off replace; the clean-up must take it
    // and keep servers.json.
    ASSERT_TRUE(writeWholeFile(dataFile("device.json.tmp-12-3"), "left", 384));
    removeReplaceLeftovers(dataDir());
    EXPECT_FALSE(fs::exists(dir / "device.json.tmp-12-3"));
    EXPECT_TRUE(fs::exists(dir / "servers.json"));

    ASSERT_TRUE(writeWholeFile(dataFile("proxy-backup.json"), "{}", 384));
    auto backup = NoFollowFile::open(dataFile("proxy-backup.json"));
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->read(100), "{}");
    EXPECT_TRUE(backup->remove());
    EXPECT_FALSE(fs::exists(dir / "proxy-backup.json"));
    EXPECT_TRUE(removeFile(dataFile("servers.json")));
    EXPECT_FALSE(fs::exists(dir / "servers.json"));
}

// A link at a file's name is never written, read or deleted through.
TEST_F(HeldDataDir, LinksAtTheNamesAreNotFollowed) {
    fs::path target = outside / "precious";
    for (const char* name : {"log.txt", "servers.json", "device.json", "proxy-backup.json"})
        if (!makeLink(target, dir / name, false)) GTEST_SKIP() << "symbolic links cannot be made here";
    logf("через ссылку");
    EXPECT_TRUE(replaceFile(dataFile("servers.json"), "list", 384));
    EXPECT_EQ(readFileAtMost(dataFile("device.json"), 100).data, "");
    auto backup = NoFollowFile::open(dataFile("proxy-backup.json"));
    // Opening may refuse the link or give an object; if it gives one, reading must fail.
    if (backup) {
        EXPECT_FALSE(backup->read(100));
    }
    EXPECT_NE(fileSize(dataFile("log.txt")), fileSize(target.string()));
    EXPECT_TRUE(removeFile(dataFile("log.txt")));
    removeFile(dataFile("device.json"));
    if (backup) backup->remove();
    EXPECT_EQ(contentOf(target), "precious");
    EXPECT_EQ(contentOf(dir / "servers.json"), "list");
    // symlink_status looks at the name itself, so a link left behind would be seen as one.
    for (const char* name : {"log.txt", "device.json"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
}

// The held folder cannot be swapped: where it can be renamed (POSIX) the files follow it,
// never what then stands at its path.
TEST_F(HeldDataDir, TheFolderMovedAwayKeepsTheFiles) {
    std::error_code ec;
    fs::rename(dir, env.root() / "moved", ec);
#ifdef _WIN32
    if (!ec) {
        fs::rename(env.root() / "moved", dir);
        GTEST_SKIP() << "this system renames folders that are held without delete sharing";
    }
    EXPECT_TRUE(fs::is_directory(dir));
#else
    ASSERT_FALSE(ec) << ec.message();
    // The old path now leads to outside, so a write that went by path would land there.
    ASSERT_TRUE(makeLink(outside, dir, true));
    logf("после переноса");
    EXPECT_TRUE(replaceFile(dataFile("device.json"), "{}", 384));
    EXPECT_EQ(contentOf(env.root() / "moved" / "device.json"), "{}");
    EXPECT_NE(contentOf(env.root() / "moved" / "log.txt").find("после переноса"), std::string::npos);
    EXPECT_FALSE(fs::exists(outside / "device.json"));
    EXPECT_FALSE(fs::exists(outside / "log.txt"));
#endif
}

// A link on the data directory's path below the profile: the folder is not used at all.
TEST(HeldDataDirRefused, ALinkOnThePathBelowTheProfile) {
    test::TempAppData env;
    test::ScopedEnv home("HOME", env.root().string());
    fs::path real = env.root() / "real";
    fs::create_directories(real / "OrsanVPN");
    // appData becomes APPDATA and plant makes the link. In the first case OrsanVPN itself is the
    // link; in the second it is b, two levels above OrsanVPN.
    struct Case {
        const char* name;
        fs::path appData;
        std::function<bool()> plant;
    } cases[] = {
        {"the folder itself", env.root() / "a",
         [&] { return fs::create_directories(env.root() / "a") && makeLink(real / "OrsanVPN", env.root() / "a" / "OrsanVPN", true); }},
        {"a folder above it", env.root() / "b" / "Roaming", [&] { return makeLink(real, env.root() / "b", true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.plant()) GTEST_SKIP() << "symbolic links cannot be made here";
        test::ScopedEnv appData("APPDATA", c.appData.string());
        Failure f = holdDataDir();
        ASSERT_TRUE(f);
        std::string dir = dataDir();
        EXPECT_EQ(f->text(), sformat(texts::linkInPath, dir));
        // After the refusal neither logging nor replacing may write through the link, and a read
        // reports the file as missing.
        logf("не сюда");
        EXPECT_FALSE(replaceFile(dataFile("device.json"), "{}", 384));
        EXPECT_EQ(readFileAtMost(dataFile("device.json"), 100).state, fileState::missing);
        // Called after a refusal too, so that the next case starts without what this one left.
        letGoOfDataDir();
    }
    EXPECT_TRUE(fs::is_empty(real / "OrsanVPN"));
}

}  // namespace
}  // namespace orsan::platform
