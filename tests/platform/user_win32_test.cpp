/*
 * Checks that the current user's SID comes back as text: the S-1-5- prefix, then digits and
 * dashes.
 */
#include "platform/user.h"

#include <gtest/gtest.h>

namespace orsan::platform {
namespace {

TEST(UserWin32, SidOfTheProcessToken) {
    std::string sid = currentUserSid();
    EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
    EXPECT_EQ(sid.find_first_not_of("S-0123456789"), std::string::npos) << sid;
}

}  // namespace
}  // namespace orsan::platform
