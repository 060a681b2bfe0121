#include "Daemon/terraposd/TPDaemonConfig.h"

#include <gtest/gtest.h>

#include "System/PropertyList/TPPropertyList.h"

namespace {
TPObjectRef plist(const std::string& body) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    return TPPropertyListCreateWithData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr);
}

bool parse(std::vector<std::string> args, TPDaemonConfig& config, std::string& error) {
    TPDaemonConfigArguments arguments;
    for (size_t i = 0; i < args.size(); ++i) {
        int taken = arguments.parseArgument(args, i, error);
        if (taken < 0) return false;
        if (taken == 0) {
            error = "not ours: " + args[i];
            return false;
        }
    }
    return arguments.finish(config, error);
}

TEST(TPDaemonConfigTest, FileForms) {
    TPDaemonConfig config;
    std::string error;
    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>Source</key><dict><key>Type</key><string>gpx</string>"
                                          "<key>Path</key><string>tracks/a.gpx</string><key>Speed</key><integer>4</integer>"
                                          "<key>Loop</key><true/></dict><key>Authorization</key><dict>"
                                          "<key>com.a</key><false/><key>/opt/b</key><integer>1</integer></dict>"
                                          "<key>DefaultAuthorization</key><integer>0</integer></dict>"),
                                    "/etc/terraposd", config, error))
        << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::GPX);
    EXPECT_EQ(config.trackPath, "/etc/terraposd/tracks/a.gpx");
    EXPECT_EQ(config.replay.speedFactor, 4.0);
    EXPECT_TRUE(config.replay.loop);
    EXPECT_EQ(config.authorizations["com.a"], 2);
    EXPECT_EQ(config.authorizations["/opt/b"], 1);
    EXPECT_EQ(config.defaultAuthorization, 0);

    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>Source</key><dict><key>Type</key><string>gpsd</string>"
                                          "<key>Port</key><integer>3000</integer></dict></dict>"),
                                    "/", config, error));
    EXPECT_EQ(config.source, TPDaemonSourceKind::Gpsd);
    EXPECT_EQ(config.gpsd.host, "127.0.0.1");
    EXPECT_EQ(config.gpsd.port, "3000");
}

TEST(TPDaemonConfigTest, FileRefusalsNameTheKey) {
    struct Row {
        const char* body;
        const char* mentions;
    } rows[] = {
        {"<array/>", "root"},
        {"<dict><key>Sorce</key><dict/></dict>", "Sorce"},
        {"<dict><key>Source</key><dict><key>Type</key><string>radio</string></dict></dict>", "radio"},
        {"<dict><key>Source</key><dict><key>Type</key><string>fixed</string><key>Latitude</key><real>91</real>"
         "<key>Longitude</key><real>0</real></dict></dict>",
         "coordinate"},
        {"<dict><key>Source</key><dict><key>Type</key><string>fixed</string><key>Latitude</key><real>1</real></dict></dict>",
         "Longitude"},
        {"<dict><key>Source</key><dict><key>Type</key><string>nmea</string></dict></dict>", "Path"},
        {"<dict><key>Source</key><dict><key>Type</key><string>gpx</string><key>Path</key><string>a</string>"
         "<key>Speed</key><real>0</real></dict></dict>",
         "Speed"},
        {"<dict><key>Source</key><dict><key>Type</key><string>gpsd</string><key>Port</key><integer>70000</integer></dict></dict>",
         "Port"},
        {"<dict><key>Authorization</key><dict><key>com.a</key><integer>7</integer></dict></dict>", "com.a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        TPDaemonConfig config;
        config.defaultAuthorization = 3;
        std::string error;
        EXPECT_FALSE(TPDaemonConfigApply(plist(row.body), "/", config, error));
        EXPECT_NE(error.find(row.mentions), std::string::npos) << error;
        EXPECT_EQ(config.source, TPDaemonSourceKind::None);  // untouched on failure
    }
}

TEST(TPDaemonConfigTest, CommandLine) {
    TPDaemonConfig config;
    std::string error;
    ASSERT_TRUE(parse({"--fixed", "48.5,2.25,30"}, config, error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::Fixed);
    EXPECT_EQ(config.fixed.latitude, 48.5);
    EXPECT_EQ(config.fixed.horizontalAccuracy, 30.0);

    config = {};
    ASSERT_TRUE(parse({"--nmea", "/x/log.nmea", "--speed", "8", "--loop"}, config, error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::NMEA);
    EXPECT_EQ(config.replay.speedFactor, 8.0);
    EXPECT_TRUE(config.replay.loop);

    struct GpsdRow {
        const char* arg;
        const char* host;
        const char* port;
    } hosts[] = {{"gps.local", "gps.local", "2947"}, {"10.0.0.2:3000", "10.0.0.2", "3000"}, {"[::1]:2948", "::1", "2948"}};
    for (const auto& row : hosts) {
        SCOPED_TRACE(row.arg);
        config = {};
        ASSERT_TRUE(parse({"--gpsd", row.arg}, config, error)) << error;
        EXPECT_EQ(config.gpsd.host, row.host);
        EXPECT_EQ(config.gpsd.port, row.port);
    }

    const std::vector<std::string> refused[] = {
        {"--fixed", "48.5"},         {"--fixed", "a,b"},        {"--fixed", "1,2,-3"},
        {"--gpx", "a", "--nmea", "b"}, {"--speed", "2"},         {"--gpx", "a", "--speed", "0"},
        {"--gpsd", "::1:80"},        {"--gpsd", "host:99999"}, {"--config", "/nonexistent/terraposd.plist"},
        {"--gpx"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
        config = {};
        error.clear();
        EXPECT_FALSE(parse(args, config, error));
        EXPECT_FALSE(error.empty());
    }
}
}  // namespace
