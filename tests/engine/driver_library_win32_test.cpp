#include <gtest/gtest.h>

#include "engine/host.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace orsan::embedded {
extern const std::size_t wintunImage_size;
}

namespace orsan {
namespace {

// The embedded library (the stand-in in builds without the official one) is written to
// the data directory and loaded from there; a second call does nothing.
TEST(DriverLibrary, EmbeddedLibraryLoadsFromTheDataDirectory) {
    test::TempAppData env;
    Failure f = loadWintun();
    ASSERT_FALSE(f) << f->text();
    EXPECT_EQ(platform::fileSize(dataFile("wintun.dll")), embedded::wintunImage_size);
    // Loaded libraries cannot be deleted or replaced.
    EXPECT_FALSE(platform::removeFile(dataFile("wintun.dll")));
    EXPECT_FALSE(loadWintun());
}

}  // namespace
}  // namespace orsan
