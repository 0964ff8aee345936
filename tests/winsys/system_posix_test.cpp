/*
 * Checks that osVersion() returns a leading part of the kernel release string that uname reports.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "winsys/system.h"

namespace orsan {
namespace {

TEST(OsVersion, KernelRelease) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    std::string release = u.release;
    std::string v = osVersion();
    // "6.1.0-18-amd64" gives "6.1.0".
    EXPECT_EQ(release.substr(0, v.size()), v);
}

}  // namespace
}  // namespace orsan
