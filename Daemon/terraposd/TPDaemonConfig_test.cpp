/*
 * Tests how daemon settings are read from three forms: a property list, a key = value file and
 * command line arguments. Property list bodies go through plist() straight into
 * TPDaemonConfigApply, while files are written by writeConfig() and read back by
 * TPDaemonConfigLoadFile, which adds the file's path, and for key = value files the line, to an
 * error. Arguments go through parse(). Each form fills a TPDaemonConfig, and the tests compare its
 * fields or the error text. Refused files must also leave the source at None.
 */
#include "Daemon/terraposd/TPDaemonConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "System/PropertyList/TPPropertyList.h"

namespace {
TPObjectRef plist(const std::string& body) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    return TPPropertyListCreateWithData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr);
}

// Feeds the arguments one by one to a TPDaemonConfigArguments and then finishes it. The result of
// parseArgument is used for its sign alone: negative is a refusal that has set the error, zero an
// argument it does not know, and positive an accepted one.
bool parse(std::vector<std::string> args, TPDaemonConfig& config, std::string* errorOut) {
    TPDaemonConfigArguments arguments;
    for (size_t i = 0; i < args.size(); ++i) {
        int taken = arguments.parseArgument(args, i, errorOut);
        if (taken < 0) return false;
        // An unknown argument sets no error of its own as far as this helper assumes, so one is
        // written here.
        if (taken == 0) {
            *errorOut = "not ours: " + args[i];
            return false;
        }
    }
    // The config is handed over only here, so a refusal inside the loop leaves the caller's config
    // as it was.
    return arguments.finish(config, errorOut);
}

TEST(TPDaemonConfigTest, FileForms) {
    TPDaemonConfig config;
    std::string error;
    // The base directory "/etc/terraposd" is what the relative track path is joined to, giving
    // "/etc/terraposd/tracks/a.gpx".
    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>Source</key><dict><key>Type</key><string>gpx</string>"
                                          "<key>Path</key><string>tracks/a.gpx</string><key>Speed</key><integer>4</integer>"
                                          "<key>Loop</key><true/></dict><key>Authorization</key><dict>"
                                          "<key>com.a</key><false/><key>/opt/b</key><integer>1</integer></dict>"
                                          "<key>DefaultAuthorization</key><integer>0</integer></dict>"),
                                    "/etc/terraposd", config, &error))
        << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::GPX);
    EXPECT_EQ(config.trackPath, "/etc/terraposd/tracks/a.gpx");
    EXPECT_EQ(config.replay.speedFactor, 4.0);
    EXPECT_TRUE(config.replay.loop);
    // A boolean stands for a status: false becomes 2. An integer such as the 1 for "/opt/b" is
    // kept as the status itself.
    EXPECT_EQ(config.authorizations["com.a"], 2);
    EXPECT_EQ(config.authorizations["/opt/b"], 1);
    EXPECT_EQ(config.defaultAuthorization, 0);

    // The same config is applied to again, so this also shows that a new Source replaces the GPX
    // one set above.
    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>Source</key><dict><key>Type</key><string>gpsd</string>"
                                          "<key>Port</key><integer>3000</integer></dict></dict>"),
                                    "/", config, &error));
    EXPECT_EQ(config.source, TPDaemonSourceKind::Gpsd);
    // No Host was given, so the loopback address is filled in. The port is an integer in the list
    // but is held as text.
    EXPECT_EQ(config.gpsd.host, "127.0.0.1");
    EXPECT_EQ(config.gpsd.port, "3000");
}

TEST(TPDaemonConfigTest, FileRefusalsNameTheKey) {
    // A property list body that must be refused, and a piece of text the error must contain.
    struct Row {
        const char* body;
        const char* mentions;
    } rows[] = {
        {"<array/>", "root"},
        {"<dict><key>Sorce</key><dict/></dict>", "Sorce"},
        {"<dict><key>Source</key><dict><key>Type</key><string>radio</string></dict></dict>", "radio"},
        {"<dict><key>Source</key><dict><key>Type</key><string>fixed</string><key>Latitude</key><real>91</real>"
         "<key>Longitude</key><real>0</real></dict></dict>",
         "Source.Latitude: is out of range (allowed: degrees, -90 ... 90)"},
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
        EXPECT_FALSE(TPDaemonConfigApply(plist(row.body), "/", config, &error));
        // A substring is enough here, so a row can name just the key or the bad value. The
        // Latitude row spells out the range as well, to pin the wording.
        EXPECT_NE(error.find(row.mentions), std::string::npos) << error;
        // Some rows hold a valid Type and fail later, such as "fixed" without a Longitude. The
        // source must still be None then, so nothing may be stored before the whole list has been
        // checked.
        EXPECT_EQ(config.source, TPDaemonSourceKind::None);  // untouched on failure
    }
}

// Writes `text` to a file named `name` in a fresh directory; its path.
std::string writeConfig(const std::string& name, const std::string& text) {
    // The directory is made on the first call and shared by later calls in the same process, so a
    // name used twice overwrites the earlier file.
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp needs the six trailing X characters and replaces them in place, which is why it
        // gets the string's own buffer.
        dir = "/tmp/tp-config-XXXXXX";
        if (!mkdtemp(dir.data())) return {};
    }
    std::string path = dir + "/" + name;
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), f);
        fclose(f);
    }
    return path;
}

// The text covers what this form allows beyond the property list: keys in any letter case,
// comments on their own line or after a value, quotes around a value with a space, and words for
// statuses.
TEST(TPDaemonConfigTest, KeyValueFileMeansTheSameAsThePropertyList) {
    std::string path = writeConfig("terraposd.conf",
                                   "# the park loop\n"
                                   "defaultauthorization = denied\n"
                                   "\n"
                                   "[Source]\n"
                                   "Type = gpx   # replayed\n"
                                   "path = \"tracks/park loop.gpx\"\n"
                                   "Speed = 4\n"
                                   "Loop = yes\n"
                                   "[Authorization]\n"
                                   "com.example.maps = yes\n"
                                   "/opt/b = restricted\n");
    TPDaemonConfig config;
    std::string error;
    ASSERT_TRUE(TPDaemonConfigLoadFile(path, config, &error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::GPX);
    // Cutting the path at its last slash gives the file's directory, which takes the place of the
    // base directory passed to TPDaemonConfigApply.
    EXPECT_EQ(config.trackPath, path.substr(0, path.rfind('/')) + "/tracks/park loop.gpx");
    EXPECT_EQ(config.replay.speedFactor, 4.0);
    EXPECT_TRUE(config.replay.loop);
    // The words map to the numeric statuses: yes is 3, restricted is 1 and denied is 2.
    EXPECT_EQ(config.authorizations["com.example.maps"], 3);
    EXPECT_EQ(config.authorizations["/opt/b"], 1);
    EXPECT_EQ(config.defaultAuthorization, 2);

    // Without the extension the first byte decides.
    path = writeConfig("location", "[Source]\nType = fixed\nLatitude = 48.5\nLongitude = 2.25\n");
    // Starts from defaults, so the GPX source loaded above cannot be mistaken for a result of this
    // load.
    config = {};
    ASSERT_TRUE(TPDaemonConfigLoadFile(path, config, &error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::Fixed);
    // 48.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(config.fixed.latitude, 48.5);
}

TEST(TPDaemonConfigTest, FileErrorsAreOneLineWithLineKeyAndWhatIsAllowed) {
    struct Row {
        const char* name;
        const char* text;
        const char* message;  // after "<path>"
    } rows[] = {
        {"a.conf", "[Source]\nType = fixd\n", ":2: Source.Type: unknown type \"fixd\" (allowed: fixed, gpx, nmea, gpsd or none)"},
        {"b.conf", "[Source]\nType = fixed\nLatitude = 91\nLongitude = 0\n",
         ":3: Source.Latitude: is out of range (allowed: degrees, -90 ... 90)"},
        {"c.conf", "[Source]\nType = fixed\nLatitude = north\n", ":3: Source.Latitude: \"north\" is not a number"},
        {"d.conf", "[Source]\nType = fixed\nLatitude = 1\n", ":1: Source.Longitude: is missing (allowed: degrees, -180 ... 180)"},
        {"e.conf", "[Source]\nType = gpsd\nHots = x\n", ":3: Source.Hots: unknown key (allowed here: Type, Host, Port)"},
        {"f.conf", "[Source]\nType = gpsd\nPort = 99999\n", ":3: Source.Port: is not a port (allowed: 1 ... 65535)"},
        {"g.conf", "[Sauce]\n", ":1: unknown section [Sauce] (allowed: [Source], [Authorization])"},
        {"h.conf", "Verbose = 1\n", ":1: Verbose: unknown key (allowed here: Source, Authorization, DefaultAuthorization, GpsdListen, GeoClue, DataDirectory, AdministratorsGroup)"},
        {"i.conf", "[Authorization]\ncom.a = maybe\n", ":2: Authorization.com.a: is not a status (allowed: true, false"},
        {"j.conf", "[Source]\nType = gpx\nType = nmea\n", ":3: Source.Type: is set twice (first on line 2)"},
        {"k.conf", "[Source]\nType gpx\n", ":2: Source: \"Type gpx\" is not a setting (allowed: KEY = VALUE, # comment)"},
        {"l.plist", "<plist><dict><key>Source</key><dict><key>Type</key><string>gpsd</string>"
                    "<key>Port</key><string>x</string></dict></dict></plist>",
         ": Source.Port: is not a port (allowed: 1 ... 65535)"},
        {"m.plist", "[Source]\n", ": not a property list ("},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = writeConfig(row.name, row.text);
        TPDaemonConfig config;
        std::string error;
        EXPECT_FALSE(TPDaemonConfigLoadFile(path, config, &error));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Rows may therefore stop early, as i.conf does in the middle of its list and
        // m.plist at the opening parenthesis.
        EXPECT_EQ(error.rfind(path + row.message, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(config.source, TPDaemonSourceKind::None);  // untouched on failure
    }
    // "Cannot be read" says why.
    std::string error;
    TPDaemonConfig config;
    // The reason after the last colon is the system's own text for a file that does not exist.
    EXPECT_FALSE(TPDaemonConfigLoadFile("/nonexistent/terraposd.conf", config, &error));
    EXPECT_EQ(error, "/nonexistent/terraposd.conf: cannot be read: No such file or directory");
    // A directory exists but holds no settings to read, so it needs a reason of its own.
    EXPECT_FALSE(TPDaemonConfigLoadFile("/tmp", config, &error));
    EXPECT_EQ(error, "/tmp: cannot be read: it is a directory");
}

TEST(TPDaemonConfigTest, CommandLine) {
    TPDaemonConfig config;
    std::string error;
    // The value is latitude, longitude and horizontal accuracy: "48.5,2.25,30" gives an accuracy
    // of 30.
    ASSERT_TRUE(parse({"--fixed", "48.5,2.25,30"}, config, &error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::Fixed);
    EXPECT_EQ(config.fixed.latitude, 48.5);
    EXPECT_EQ(config.fixed.horizontalAccuracy, 30.0);

    config = {};
    ASSERT_TRUE(parse({"--nmea", "/x/log.nmea", "--speed", "8", "--loop"}, config, &error)) << error;
    EXPECT_EQ(config.source, TPDaemonSourceKind::NMEA);
    EXPECT_EQ(config.replay.speedFactor, 8.0);
    EXPECT_TRUE(config.replay.loop);

    // An argument to --gpsd and the host and port it must split into. Without a port, 2947 is
    // used. An IPv6 address needs brackets when a port follows, and they are not part of the host:
    // "[::1]:2948" gives "::1" and "2948".
    struct GpsdRow {
        const char* arg;
        const char* host;
        const char* port;
    } hosts[] = {{"gps.local", "gps.local", "2947"}, {"10.0.0.2:3000", "10.0.0.2", "3000"}, {"[::1]:2948", "::1", "2948"}};
    for (const auto& row : hosts) {
        SCOPED_TRACE(row.arg);
        config = {};
        ASSERT_TRUE(parse({"--gpsd", row.arg}, config, &error)) << error;
        EXPECT_EQ(config.gpsd.host, row.host);
        EXPECT_EQ(config.gpsd.port, row.port);
    }

    // These cover too few or non-numeric coordinates, a negative accuracy, two sources at once, a
    // speed with nothing to replay, a zero speed, an IPv6 address without brackets, a port above
    // 65535, an unreadable file and an option without its value.
    const std::vector<std::string> refused[] = {
        {"--fixed", "48.5"},         {"--fixed", "a,b"},        {"--fixed", "1,2,-3"},
        {"--gpx", "a", "--nmea", "b"}, {"--speed", "2"},         {"--gpx", "a", "--speed", "0"},
        {"--gpsd", "::1:80"},        {"--gpsd", "host:99999"}, {"--config", "/nonexistent/terraposd.plist"},
        {"--gpx"},
    };
    for (const auto& args : refused) {
        // The last row has a single argument, so the second is added to the trace only when there
        // is one.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
        config = {};
        // A message left by the row before would otherwise satisfy the check that this refusal
        // gives one.
        error.clear();
        EXPECT_FALSE(parse(args, config, &error));
        EXPECT_FALSE(error.empty());
    }
}
}  // namespace

// A relative directory is joined to the base directory and an absolute one is kept, in the same
// way as track paths.
TEST(TPDaemonConfigTest, DataDirectory) {
    TPDaemonConfig config;
    std::string error;
    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>DataDirectory</key><string>data</string></dict>"),
                                    "/etc/terraposd", config, &error))
        << error;
    EXPECT_EQ(config.dataDirectory, "/etc/terraposd/data");
    ASSERT_TRUE(TPDaemonConfigApply(plist("<dict><key>DataDirectory</key><string>/srv/tp</string></dict>"), "/",
                                    config, &error));
    EXPECT_EQ(config.dataDirectory, "/srv/tp");
    EXPECT_FALSE(TPDaemonConfigApply(plist("<dict><key>DataDirectory</key><integer>1</integer></dict>"), "/",
                                     config, &error));
    // TPDaemonConfigApply is given no file name, so the error begins with the key.
    EXPECT_EQ(error, "DataDirectory: is not a directory path");

    // The key = value form, relative to the file's directory.
    std::string path = writeConfig("data.conf", "datadirectory = share/tp  # the samples\n");
    ASSERT_TRUE(TPDaemonConfigLoadFile(path, config, &error)) << error;
    EXPECT_EQ(config.dataDirectory, path.substr(0, path.rfind('/')) + "/share/tp");
}
