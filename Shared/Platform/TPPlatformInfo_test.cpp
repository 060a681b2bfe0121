/*
 * Checks the fixed capability answers on the shared instance and the identification strings on
 * instances of their own. The fixture builds a small directory tree, sources() points every path
 * into it, and each test writes just the files it needs. Files must be written before the first
 * query, because an instance keeps its first answer. Values that come from uname cannot be
 * redirected, so they are compared with a uname call made by the test.
 */
#include "Shared/Platform/TPPlatformInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;

class TPPlatformInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-platform-XXXXXX";
        // A writable array, because mkdtemp replaces the X characters in place.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Both directories start empty, so a test that writes nothing sees the failure results.
        fs::create_directories(dir_ / "dmi");
        fs::create_directories(dir_ / "Terrapos.framework");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // Replaces all the default paths, so neither this machine's files nor
    // TERRAPOS_FRAMEWORK_BUNDLE can affect a result.
    TPPlatformInfo::Sources sources() const {
        TPPlatformInfo::Sources s;
        s.osReleasePath = dir_ / "os-release";
        s.dmiDirectory = dir_ / "dmi";
        s.deviceTreeModelPath = dir_ / "model";
        s.frameworkBundlePath = dir_ / "Terrapos.framework";
        return s;
    }

    fs::path dir_;
};

TEST_F(TPPlatformInfoTest, CapabilitiesAreFixed) {
    TPPlatformInfo& info = TPPlatformInfo::instance();
    EXPECT_EQ(info.getProviders(), 0x2002106u);
    // 0x2002106 contains 0x100 and 0x2000000, the two named bits expected below; 0x20, 0x200,
    // 0x100000 and 0x400000 are clear.
    uint32_t mask = info.getProviders();
    EXPECT_FALSE(mask & kTPPlatformProviderHeading);
    EXPECT_FALSE(mask & kTPPlatformProviderSignificantLocationChange);
    EXPECT_FALSE(mask & kTPPlatformProviderBeaconRegionMonitoring);
    EXPECT_FALSE(mask & kTPPlatformProviderBeaconRanging);
    EXPECT_TRUE(mask & kTPPlatformProviderCircularRegionMonitoring);
    EXPECT_TRUE(mask & kTPPlatformProviderPeerRanging);
    EXPECT_TRUE(info.hasKnownHardware());
    EXPECT_FALSE(info.supportsBatchedLocationUpdates());
    EXPECT_FALSE(info.supportsMapCorrection());
    EXPECT_TRUE(info.isLocationServicesEnabled());
    EXPECT_EQ(info.getExpectedGpsUpdateInterval(), 1.0);
}

TEST_F(TPPlatformInfoTest, OSVersionFormsAndPlaceholders) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    struct Row {
        const char* osRelease;  // null: no file
        std::string expected;
    };
    const Row rows[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nBUILD_ID=20260101\n", "Debian GNU/Linux12/20260101"},
        {"NAME=Debian\nVERSION_ID=12\n", std::string("Debian12/") + u.release},
        {"VERSION_ID=12\nBUILD_ID=b\n", "<name>12/b"},
        {"NAME=X\nBUILD_ID=b\n", "X<version>/b"},
        {nullptr, "<null>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        // Removes the previous row's file, so the null row really has none.
        fs::remove(dir_ / "os-release");
        if (row.osRelease) write(dir_ / "os-release", row.osRelease);
        // A new instance for each row, since the first answer would be repeated for the rest.
        TPPlatformInfo info(sources());
        EXPECT_EQ(info.getOSVersion(), row.expected);
    }
}

TEST_F(TPPlatformInfoTest, HardwareStringsAreCutAt128Bytes) {
    // 300 characters are cut to 128; the newline is not part of them.
    write(dir_ / "dmi" / "product_name", std::string(300, 'M') + "\n");
    write(dir_ / "dmi" / "product_serial", "SN-42\n");
    TPPlatformInfo info(sources());
    EXPECT_EQ(info.getHardwareModel(), std::string(128, 'M'));
    EXPECT_EQ(info.getSerialNumber(), "SN-42");
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(info.getHardwareMachine(), u.machine);
}

TEST_F(TPPlatformInfoTest, FallbacksAndFailuresGiveEmptyStrings) {
    // The explicit length 8 keeps the trailing NUL, as a device tree has it. Without it the string
    // would end before the NUL and the trimming would go untested. The dmi directory holds no
    // product name, so this file is used.
    write(dir_ / "model", std::string("Board X\0", 8));
    TPPlatformInfo info(sources());
    EXPECT_EQ(info.getHardwareModel(), "Board X");
    EXPECT_EQ(info.getSerialNumber(), "");
    EXPECT_EQ(info.getFrameworkVersion(), "");  // no Info.plist
}

TEST_F(TPPlatformInfoTest, FrameworkVersionIsReadOnceFromTheBundle) {
    write(dir_ / "Terrapos.framework" / "Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>TPBundleVersion</key><string>1.2.3</string></dict></plist>\n");
    TPPlatformInfo info(sources());
    std::vector<std::thread> threads;
    // Sized beforehand so that each thread writes its own element and no lock is needed.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = info.getFrameworkVersion(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "1.2.3");
    // With the file gone, only the stored value can still give 1.2.3.
    fs::remove(dir_ / "Terrapos.framework" / "Info.plist");
    EXPECT_EQ(info.getFrameworkVersion(), "1.2.3");  // cached
}

TEST_F(TPPlatformInfoTest, BuildTreeShipsAFrameworkBundle) {
    TPPlatformInfo::Sources s = sources();
    // Uses the bundle from the build directory; just its having a version is checked, so a version
    // change does not break the test.
    s.frameworkBundlePath = std::string(TP_BINARY_DIR) + "/Terrapos.framework";
    TPPlatformInfo info(s);
    EXPECT_FALSE(info.getFrameworkVersion().empty());
}

}  // namespace
