#include <gtest/gtest.h>

#include "platform/files.h"
#include "proxy/error_log.h"
#include "support/temp_env.h"

namespace orsan::proxy {
namespace {

// The engine child appends to the tray's log.txt: its records keep the file within the
// same 1 MiB as the tray's own lines.
TEST(ErrorLog, KeepsTheFileWithinItsLimit) {
    test::TempAppData env;
    const std::string path = (env.root() / "log.txt").string();
    ASSERT_TRUE(platform::writeWholeFile(path, std::string(1048570, 'x'), 384));
    ErrorLog log(path, "warning");
    log.warning(7, "запись движка");
    auto text = platform::readWholeFile(path);
    ASSERT_TRUE(text);
    EXPECT_LT(text->size(), 1000u);
    EXPECT_NE(text->find("начат заново"), std::string::npos);
    EXPECT_NE(text->find("[7] запись движка"), std::string::npos) << *text;
}

}  // namespace
}  // namespace orsan::proxy
