#include <gtest/gtest.h>

#include "platform/files.h"
#include "servers/list.h"
#include "servers/list_support.h"
#include "support/crash_posix.h"
#include "support/temp_env.h"

namespace orsan {
namespace {

using test::signWithTestKey;
using test::usableServer;

// The writer killed before each of its system calls in turn: the list read afterwards is the
// old cached one or the new one, never the compiled-in list.
TEST(CacheCrash, EveryStepOfAStoreLeavesTheOldOrTheNewList) {
    test::TempAppData appData;
    const serverList builtIn = currentServers();
    const serverList oldList{1, builtIn.TS + 1, {usableServer("old")}};
    const serverList newList{1, builtIn.TS + 2, {usableServer("new1"), usableServer("new2")}};
    const std::string oldBytes = signWithTestKey(oldList);
    const std::string source = (appData.root() / "new.json").string();
    ASSERT_TRUE(platform::writeWholeFile(source, signWithTestKey(newList), 384));
    test::expectOldOrNewAtEverySystemCall(
        {"crash-store-cache", source}, [&] { ASSERT_TRUE(platform::writeWholeFile(cachePath(), oldBytes, 384)); },
        [&](int step) {
            serverList got = currentServers();
            if (got == oldList) return true;
            EXPECT_EQ(got, newList) << "step " << step;
            return false;
        });
}

}  // namespace
}  // namespace orsan
