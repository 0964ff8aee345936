#include "platform/program_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/temp_env.h"

namespace orsan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramImage, IsTheRunningFile) {
    auto image = readProgramImage();
    ASSERT_TRUE(image) << image.error().text();
    std::string self = executablePath().value();
    EXPECT_TRUE(fs::equivalent(fs::u8path(image->path), fs::u8path(self))) << image->path;
    EXPECT_EQ(image->bytes, readWholeFile(self).value());
}

// A running image renamed away with another file at its name: its bytes are never taken
// for the program's (Windows refuses, POSIX reads the running file itself).
TEST(ProgramImage, RenamedImageAndAPlantedFile) {
    test::TempAppData env;
    fs::path child = env.root() / fs::path(test::testChildPath()).filename();
    fs::copy_file(fs::u8path(test::testChildPath()), child);
    auto started = Child::start({child.string(), {"image-after-rename"},
                                 ChildInput::null, ChildOutput::pipe});
    ASSERT_TRUE(started) << started.error().text();
    std::string said = (*started)->output()->readAll();
    (*started)->wait();
#ifdef _WIN32
    EXPECT_EQ(said, "refused\n");
#else
    EXPECT_EQ(said, "own\n");
#endif
}

// The copy is rewritten only when its content differs, and then holds the image.
TEST(ProgramCopy, MadeAnewOnlyWhenItDiffers) {
    test::TempAppData env;
    std::string path = (env.root() / "OrsanVPN.exe").string();
    ProgramImage image{(env.root() / "Downloads" / "OrsanVPN.exe").string(), std::string(70000, 'M') + "Z"};
    fs::file_time_type old;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: nothing at the name
        bool kept;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"same", image.bytes, true},
        {"older program", std::string(70000, 'M') + "Y", false},
        {"longer", image.bytes + "!", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fs::u8path(path));
        if (c.before) {
            ASSERT_TRUE(writeWholeFile(path, *c.before, 0755));
            fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - 240h);
            old = fs::last_write_time(fs::u8path(path));
        }
        {
            auto copy = ProgramCopy::makeAt(path, image);
            ASSERT_TRUE(copy) << copy.error().text();
            EXPECT_TRUE(fs::equivalent(fs::u8path(copy->path()), fs::u8path(path))) << copy->path();
            // Held: nobody changes it while it is in use (where the system keeps sharing).
            EXPECT_EQ(readWholeFile(copy->path()), image.bytes);
        }
        EXPECT_EQ(readWholeFile(path), image.bytes);
        EXPECT_EQ(fs::last_write_time(fs::u8path(path)) == old, c.kept);
    }
}

TEST(ProgramCopy, RunningFromTheCopyItselfOrNoCopy) {
    test::TempAppData env;
    std::string path = (env.root() / "OrsanVPN.exe").string();
    ASSERT_TRUE(writeWholeFile(path, "installed", 0755));
    // The program runs from that very file: used as it is, never rewritten.
    auto same = ProgramCopy::makeAt(path, ProgramImage{path, "other bytes"});
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->path(), path);
    EXPECT_EQ(readWholeFile(path), "installed");

    // A folder at the name: no copy, and the error names the file and the reason.
    fs::remove(fs::u8path(path));
    fs::create_directories(fs::u8path(path));
    auto none = ProgramCopy::makeAt(path, ProgramImage{"elsewhere", "bytes"});
    ASSERT_FALSE(none);
    std::string start = "не удалось сохранить копию программы: " + path + ": ";
    EXPECT_EQ(none.error().text().rfind(start, 0), 0u) << none.error().text();
    EXPECT_GT(none.error().text().size(), start.size());
}

}  // namespace
}  // namespace orsan::platform
