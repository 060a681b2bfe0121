#include "Shared/Foundation/TPDataDirectory.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Restores the environment and the override whatever a case did.
struct DataDirectoryTest : ::testing::Test {
    void SetUp() override { unsetenv("TERRAPOS_DATA_DIR"); }
    void TearDown() override {
        unsetenv("TERRAPOS_DATA_DIR");
        TPSetDataDirectory("");
    }
};

TEST_F(DataDirectoryTest, SettingThenEnvironmentThenInstalledPrefix) {
    // A test program sits in no installed tree: the configured prefix.
    std::string installed = TPDataDirectory();
    EXPECT_EQ(installed.front(), '/');
    EXPECT_EQ(installed.rfind("/terrapos"), installed.size() - 9) << installed;
    EXPECT_EQ(installed.find(TP_BINARY_DIR), std::string::npos) << "a build path: " << installed;

    setenv("TERRAPOS_DATA_DIR", "relative/dir", 1);  // not absolute: ignored
    EXPECT_EQ(TPDataDirectory(), installed);
    setenv("TERRAPOS_DATA_DIR", "/opt/tp/share/", 1);
    EXPECT_EQ(TPDataDirectory(), "/opt/tp/share");

    TPSetDataDirectory("/etc/tp-data");  // the daemon's setting wins
    EXPECT_EQ(TPDataDirectory(), "/etc/tp-data");
    TPSetDataDirectory("");
    EXPECT_EQ(TPDataDirectory(), "/opt/tp/share");
}

}  // namespace
