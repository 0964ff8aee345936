/*
 * Checks how the user's proxy settings are put back from a JSON backup file. Each case writes
 * known settings to the registry, places a backup, calls restoreSystemProxy and compares the
 * registry afterwards; the backup must be gone by then. A hook stands in for the WinINet call and
 * reads the registry at that moment, which shows whether the values were complete before the
 * notification. A damaged backup is not skipped: it is applied as an empty record, which turns the
 * proxy off.
 */
#include "winsys/proxy_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/inet.h"
#include "platform/registry.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

constexpr char settingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The values as a test sees them: "-" for a missing value.
struct Settings {
    // The dash keeps a missing value apart from an empty string, a difference that matters for
    // AutoConfigURL.
    std::string enable = "-", server = "-", override_ = "-", autoURL = "-";
    bool operator==(const Settings&) const = default;
};

// PrintToString uses this operator, so the notes of the hook and the expected texts are formed
// alike and can be compared as strings.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "{" << s.enable << ", " << s.server << ", " << s.override_ << ", " << s.autoURL << "}";
}

Settings readSettings() {
    Settings s;
    std::optional<platform::UserKey> key = platform::UserKey::open(settingsKey, platform::regQueryValue);
    if (!key) return s;
    auto text = [&](const char* name, std::string& field) {
        // A value of another type leaves the dash in place, so it looks missing to the test.
        if (auto v = key->get(name); v && v->type == platform::RegType::string) field = v->text;
    };
    if (auto v = key->get("ProxyEnable"); v && v->type == platform::RegType::dword)
        s.enable = std::to_string(v->number);
    text("ProxyServer", s.server);
    text("ProxyOverride", s.override_);
    text("AutoConfigURL", s.autoURL);
    return s;
}

// An ASSERT returns from this helper only, not from the test that called it, and needs the return
// type void.
void writeSettings(const Settings& s) {
    ASSERT_TRUE(platform::createUserKey(settingsKey));
    std::optional<platform::UserKey> key =
        platform::UserKey::open(settingsKey, platform::regQueryValue | platform::regSetValue);
    ASSERT_TRUE(key);
    auto put = [&](const char* name, const std::string& v) {
        if (v == "-") {
            key->remove(name);
        } else {
            key->setString(name, v);
        }
    };
    // The enable field must hold digits: stoul throws on the dash, so a missing ProxyEnable cannot
    // be set up this way.
    key->setDword("ProxyEnable", static_cast<std::uint32_t>(std::stoul(s.enable)));
    put("ProxyServer", s.server);
    put("ProxyOverride", s.override_);
    put("AutoConfigURL", s.autoURL);
}

class ProxyRestore : public ::testing::Test {
protected:
    test::TempAppData appData;
    std::vector<std::string> notes;  // the WinINet calls, with the settings they saw
    // Declared after notes and appData, which therefore exist before the hook can run and outlast
    // it.
    platform::ScopedInetOption inet{[this](std::uint32_t option) {
        notes.push_back(std::to_string(option) + " " + ::testing::PrintToString(readSettings()));
    }};
};

TEST_F(ProxyRestore, AppliesTheBackupOnceAndDeletesIt) {
    // No text is empty or missing here, so a deleted, a replaced and an untouched value can all be
    // told apart afterwards.
    const Settings before{"0", "old:1", "old-override", "http://old/pac"};
    // An empty or absent server or override deletes its value. The URL is touched only if
    // has_auto_url is true, and then an empty one is written as an empty string, not deleted. An
    // absent enable gives 0, and 4294967297, too large for a DWORD, ends up as 1. One wrong field
    // spoils the whole record: with enable 1.5 the server "s" is not applied either.
    struct Case {
        const char* backup;
        Settings after;
    } cases[] = {
        {R"({"enable":1,"server":"10.0.0.1:8080","override":"","has_auto_url":false})",
         {"1", "10.0.0.1:8080", "-", "http://old/pac"}},
        {R"({"enable":0,"server":"","override":"<local>","auto_url":"","has_auto_url":true})",
         {"0", "-", "<local>", ""}},
        {R"({"enable":4294967297,"auto_url":"http://pac/x","has_auto_url":true,"extra":[1]})",
         {"1", "-", "-", "http://pac/x"}},
        {R"({"server":"Прокси:1","auto_url":"http://ignored","has_auto_url":false})",
         {"0", "Прокси:1", "-", "http://old/pac"}},
        // Damaged files are applied as the all-empty record.
        {"not json", {"0", "-", "-", "http://old/pac"}},
        {R"({"enable":-1,"server":"s"})", {"0", "-", "-", "http://old/pac"}},
        {R"({"enable":1.5,"server":"s"})", {"0", "-", "-", "http://old/pac"}},
        {R"({"enable":1,"server":5})", {"0", "-", "-", "http://old/pac"}},
        {R"({"enable":1,"has_auto_url":"true","auto_url":"x"})", {"0", "-", "-", "http://old/pac"}},
        {R"([1,2])", {"0", "-", "-", "http://old/pac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backup);
        notes.clear();
        writeSettings(before);
        ASSERT_TRUE(platform::writeWholeFile(backupPath(), c.backup, 384));
        restoreSystemProxy();
        EXPECT_EQ(readSettings(), c.after);
        // Both notifications, in this order, after every write.
        std::string seen = ::testing::PrintToString(c.after);
        // Both notes carry the final settings, so no value may be written after the first
        // notification.
        EXPECT_EQ(notes, (std::vector<std::string>{"39 " + seen, "37 " + seen}));
        EXPECT_FALSE(platform::fileSize(backupPath()));

        // Applied once: a second start changes nothing.
        notes.clear();
        // Puts the old settings back, so that a second application of the backup would be visible.
        writeSettings(before);
        restoreSystemProxy();
        EXPECT_EQ(readSettings(), before);
        EXPECT_TRUE(notes.empty());
    }
}

// Whatever the file is, it is read only when it is an ordinary file of its own of at most
// 64 KiB; otherwise it counts as damaged: the all-empty record, and its name deleted.
TEST_F(ProxyRestore, OversizedOrLinkedFilesAreDamaged) {
    const Settings before{"0", "old:1", "old-override", "http://old/pac"};
    // The URL survives because the empty record does not claim to have one.
    const Settings empty{"0", "-", "-", "http://old/pac"};
    // Padded with spaces below, which JSON allows at the end, so the content stays valid and the
    // size alone decides: 65,536 bytes are applied, 65,537 are not.
    const std::string good = R"({"enable":1,"server":"10.0.0.1:8080"})";
    const Settings applied{"1", "10.0.0.1:8080", "-", "http://old/pac"};
    std::string other = (appData.root() / "elsewhere.json").string();
    // The nested case is 1,048,576 brackets, so it is over the size limit as well as a strain on a
    // recursive parser.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Settings after;
    } cases[] = {
        {"64 KiB exactly", [&] { platform::writeWholeFile(backupPath(), good + std::string(65536 - good.size(), ' '), 384); },
         applied},
        {"a byte more", [&] { platform::writeWholeFile(backupPath(), good + std::string(65537 - good.size(), ' '), 384); },
         empty},
        {"deeply nested", [&] { platform::writeWholeFile(backupPath(), std::string(1 << 20, '['), 384); }, empty},
        {"hard link", [&] {
             // The content is valid, so the second name is the one thing that makes this file
             // count as damaged.
             platform::writeWholeFile(other, good, 384);
             std::filesystem::create_hard_link(other, backupPath());
         },
         empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(before);
        // Removes the file of an earlier pass; a missing one is no error. The backup name is free
        // already, because each restore deletes it, and create_hard_link needs that.
        std::filesystem::remove(other);
        c.arrange();
        restoreSystemProxy();
        EXPECT_EQ(readSettings(), c.after);
        EXPECT_FALSE(platform::fileSize(backupPath()));
    }
    // The other name of the hard-linked file is left as it was.
    EXPECT_EQ(platform::readWholeFile(other), good);
}

// The number is the largest that 64 bits hold. One more is refused and not clamped, while an empty
// object is a valid record, since every field may be absent.
TEST(ProxyBackup, Parse) {
    std::optional<proxyBackup> b = parseProxyBackup(
        R"({"enable":18446744073709551615,"server":"a","override":"b","auto_url":"c","has_auto_url":true})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Enable, 18446744073709551615u);
    EXPECT_EQ(b->Server, "a");
    EXPECT_EQ(b->Override, "b");
    EXPECT_EQ(b->AutoURL, "c");
    EXPECT_TRUE(b->HasAutoURL);
    EXPECT_FALSE(parseProxyBackup(R"({"enable":18446744073709551616})"));
    EXPECT_TRUE(parseProxyBackup("{}"));
}

}  // namespace
}  // namespace orsan
