#include "winsys/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/program_copy.h"
#include "platform/protected_folder.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "support/file_security.h"
#include "support/temp_env.h"
#include "tunnel/runner.h"

namespace orsan {
namespace {

constexpr char runKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Records each schtasks call with the task file as schtasks would have read it then.
class Schtasks : public CommandRunner {
public:
    RunResult run(const std::string& tool, const std::vector<std::string>& args) override {
        calls.push_back(tool + " " + join(args, " "));
        // In the create command the arguments are /create, /tn, the name, /xml and the path, so
        // index 4 is the file. The size check keeps the shorter delete and query commands from
        // being read past their end.
        if (args.size() > 4 && args[3] == "/xml") fileSeen = platform::readWholeFile(args[4]);
        // The failure has a status but no output, as for a tool that ends silently.
        return {"", fail ? Failure(Error("exit status 1")) : Failure()};
    }
    std::vector<std::string> calls;
    std::optional<std::string> fileSeen;
    bool fail = false;
};

class Autostart : public ::testing::Test {
protected:
    // Members are built from top to bottom, so the runner exists before the guard refers to it and
    // outlives it at the end.
    test::TempAppData appData;
    Schtasks schtasks;
    ScopedRunner scoped{schtasks};
    // The task file is not the user's to redirect: it lives in the administrators' folder.
    std::string file = protectedFile("task.xml");

    // Gives an empty string when the folder cannot be opened, which noProtectedFolder then
    // examines.
    static std::string protectedFile(const std::string& name) {
        auto folder = platform::ProtectedFolder::open();
        return folder ? folder->file(name) : std::string();
    }
    // An empty path alone is no reason to skip: where files do keep their security, it has to fail
    // the test.
    bool noProtectedFolder() { return file.empty() && !test::keepsFileSecurity(appData.root()); }
};

TEST_F(Autostart, OnWritesTheTaskFileForSchtasksAndRemovesIt) {
    if (noProtectedFolder()) GTEST_SKIP() << "this system keeps no security descriptors on files";
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(platform::fileSize(dataFile("task.xml")));
    for (bool fail : {false, true}) {
        schtasks.calls.clear();
        schtasks.fail = fail;
        EXPECT_FALSE(setAutostart(true));
        ASSERT_EQ(schtasks.calls, std::vector<std::string>{"schtasks /create /tn OrsanVPN /xml " + file + " /f"});
        ASSERT_TRUE(schtasks.fileSeen);
        // The command is the program's protected copy (natively: the program itself).
        auto program = platform::ProgramCopy::make();
        ASSERT_TRUE(program) << program.error().text();
        EXPECT_EQ(*schtasks.fileSeen, utf16leWithBom(taskDocument(program->path(), platform::currentUserSid())));
        EXPECT_EQ(schtasks.fileSeen->substr(0, 2), "\xFF\xFE");
        EXPECT_FALSE(platform::fileSize(file)) << "task.xml left behind";
    }
}

TEST_F(Autostart, AFailedWriteStartsNoSchtasks) {
    if (noProtectedFolder()) GTEST_SKIP() << "this system keeps no security descriptors on files";
    // A folder where the file should go: the write fails.
    std::filesystem::create_directories(std::filesystem::u8path(file));
    EXPECT_TRUE(setAutostart(true));
    EXPECT_TRUE(schtasks.calls.empty());
    std::filesystem::remove(std::filesystem::u8path(file));
}

// Where no protected folder can be had (Wine keeps no descriptors), no task may run the
// program from the user's folder: none is created and an existing one goes.
TEST_F(Autostart, WithoutAProtectedCopyNoTaskIsLeft) {
    if (platform::ProtectedFolder::open()) GTEST_SKIP() << "the protected folder is there";
    Failure f = setAutostart(true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text().rfind("не удалось сохранить копию программы: ", 0), 0u) << f->text();
    EXPECT_NE(f->text().find("OrsanVPN"), std::string::npos) << f->text();
    EXPECT_EQ(schtasks.calls, std::vector<std::string>{"schtasks /delete /tn OrsanVPN /f"});
}

TEST_F(Autostart, OffDeletesTheTaskWithoutAFile) {
    schtasks.fail = true;  // no task to delete: nothing to report
    setAutostart(false);
    EXPECT_EQ(schtasks.calls, std::vector<std::string>{"schtasks /delete /tn OrsanVPN /f"});
    EXPECT_FALSE(platform::fileSize(file));
}

TEST_F(Autostart, TaskQuery) {
    // The exit status alone decides: success means the task exists. Both calls below reach
    // schtasks, so the answer is not remembered.
    EXPECT_TRUE(autostartTaskExists());
    schtasks.fail = true;
    EXPECT_FALSE(autostartTaskExists());
    EXPECT_EQ(schtasks.calls, (std::vector<std::string>{"schtasks /query /tn OrsanVPN", "schtasks /query /tn OrsanVPN"}));
}

TEST_F(Autostart, LegacyRunValueIsRemovedOnlyWhenItIsAString) {
    ASSERT_TRUE(platform::createUserKey(runKey));
    auto key = platform::UserKey::open(runKey, platform::regQueryValue | platform::regSetValue);
    ASSERT_TRUE(key);
    // Clears what an earlier run may have left, so the first check sees a missing value.
    key->remove("OrsanVPN");
    EXPECT_FALSE(legacyAutostart());

    ASSERT_TRUE(key->setString("OrsanVPN", "\"C:\\Program Files\\Orsan\\OrsanVPN.exe\""));
    ASSERT_TRUE(key->setString("Other", "x"));
    // The query also deletes the value, so it answers true once and false when asked again. Values
    // of other programs under the key stay.
    EXPECT_TRUE(legacyAutostart());
    EXPECT_FALSE(key->get("OrsanVPN"));
    EXPECT_TRUE(key->get("Other"));
    EXPECT_FALSE(legacyAutostart());

    // A string with unexpanded variables counts as a string too and is removed alike.
    ASSERT_TRUE(key->setExpandString("OrsanVPN", "%ProgramFiles%\\Orsan\\OrsanVPN.exe"));
    EXPECT_TRUE(legacyAutostart());
    EXPECT_FALSE(key->get("OrsanVPN"));

    ASSERT_TRUE(key->setDword("OrsanVPN", 1));
    EXPECT_FALSE(legacyAutostart());
    ASSERT_TRUE(key->get("OrsanVPN"));
    // A number under the same name is not taken for the old autostart entry and must survive with
    // its type.
    EXPECT_EQ(key->get("OrsanVPN")->type, platform::RegType::dword);
    key->remove("OrsanVPN");
    key->remove("Other");
}

}  // namespace
}  // namespace orsan
