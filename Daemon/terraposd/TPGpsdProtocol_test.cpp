// The gpsd protocol's texts: reports from Terrapos fixes, commands, listen addresses.
#include "Daemon/terraposd/TPGpsdProtocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Client/TPClient.h"
#include "Daemon/terraposd/TPGpsdListener.h"

namespace {

// Only the vertical accuracy varies: -1 gives a 2D fix and 3 gives one with altitude. Fields not
// set here keep the values of the invalid record, and the exact text expected below shows that
// they add no eps or epd.
TPClientLocation fix(double verticalAccuracy) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.coordinate = {59.9115, 10.7336};
    r.horizontalAccuracy = 50.0;
    r.altitude = 12.5;
    r.verticalAccuracy = verticalAccuracy;
    r.speed = 1.5;
    r.course = 270.0;
    r.timestamp = 0.25;  // 2001-01-01T00:00:00.250Z
    return r;
}

TEST(TPGpsdProtocol, TpvReportsCarryTheModeAndWhatIsKnown) {
    // With no fix the stamp comes from `now`, and the object ends right after the time.
    EXPECT_EQ(TPGpsdTpvReport(nullptr, 0.0),
              "{\"class\":\"TPV\",\"device\":\"terrapos\",\"mode\":1,\"time\":\"2001-01-01T00:00:00.000Z\"}\n");
    const TPClientLocation twoD = fix(-1.0), withAltitude = fix(3.0);
    // `now` is 99 but the fix is stamped 0.25, so the expected .250 proves that the fix's time
    // wins. The altitude of 12.5 is set yet must not appear, because the vertical accuracy is
    // negative.
    EXPECT_EQ(TPGpsdTpvReport(&twoD, 99.0),
              "{\"class\":\"TPV\",\"device\":\"terrapos\",\"mode\":2,\"time\":\"2001-01-01T00:00:00.250Z\","
              "\"lat\":59.911500000,\"lon\":10.733600000,\"eph\":50.000,\"speed\":1.500,\"track\":270.0000}\n");
    const std::string threeD = TPGpsdTpvReport(&withAltitude, 99.0);
    EXPECT_NE(threeD.find("\"mode\":3"), std::string::npos);
    EXPECT_NE(threeD.find("\"alt\":12.500"), std::string::npos);
    EXPECT_NE(threeD.find("\"epv\":3.000"), std::string::npos);
    TPClientLocation invalid = fix(3.0);
    // A bad horizontal accuracy outweighs a good vertical one.
    invalid.horizontalAccuracy = -1;
    EXPECT_EQ(TPGpsdModeOf(invalid), 1);
    invalid = fix(3.0);
    // Losing the altitude costs only the third dimension; the horizontal fix still counts.
    invalid.altitude = NAN;
    EXPECT_EQ(TPGpsdModeOf(invalid), 2);
}

TEST(TPGpsdProtocol, TimesAreUnixUtcWithMilliseconds) {
    EXPECT_EQ(TPGpsdTimeText(0.0), "2001-01-01T00:00:00.000Z");
    // 0.6 has no exact binary form, so this also checks that milliseconds are rounded and not cut
    // off to 599.
    EXPECT_EQ(TPGpsdTimeText(819881988.6), "2026-12-25T08:59:48.600Z");
    // Cancels the offset between the two epochs exactly, giving Unix time 0.
    EXPECT_EQ(TPGpsdTimeText(-978307200.0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(TPGpsdTimeText(59.9996), "2001-01-01T00:01:00.000Z");  // rounding carries into the seconds
}

TEST(TPGpsdProtocol, CommandsAreParsedStrictly) {
    using Kind = TPGpsdCommand::Kind;
    // An empty optional means that the key was absent, which differs from false. The row with
    // class, nmea and raw checks that a string, a boolean and a number under other keys are
    // skipped.
    const struct {
        const char* text;
        Kind kind;
        std::optional<bool> enable, json;
    } cases[] = {
        {"?WATCH={\"enable\":true,\"json\":true}", Kind::Watch, true, true},
        {" ?WATCH={ \"enable\" : false } ", Kind::Watch, false, std::nullopt},
        {"?WATCH={\"class\":\"WATCH\",\"nmea\":false,\"raw\":1}", Kind::Watch, std::nullopt, std::nullopt},
        {"?WATCH", Kind::Watch, std::nullopt, std::nullopt},
        {"?POLL", Kind::Poll, std::nullopt, std::nullopt},
        {"?DEVICES", Kind::Devices, std::nullopt, std::nullopt},
        {"?VERSION", Kind::Version, std::nullopt, std::nullopt},
        {"?WATCH={\"enable\":tru}", Kind::Malformed, std::nullopt, std::nullopt},
        {"?WATCH={\"enable\":true", Kind::Malformed, std::nullopt, std::nullopt},
        {"?WATCH={\"a\":{\"b\":1}}", Kind::Malformed, std::nullopt, std::nullopt},
        {"?WATCH={\"e\\\"\":true}", Kind::Malformed, std::nullopt, std::nullopt},
        {"?WATCHER", Kind::Unknown, std::nullopt, std::nullopt},
        {"?POLLS", Kind::Unknown, std::nullopt, std::nullopt},
        {"GET / HTTP/1.1", Kind::Unknown, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace tells which input failed.
        SCOPED_TRACE(c.text);
        const TPGpsdCommand command = TPGpsdParseCommand(c.text);
        EXPECT_EQ(command.kind, c.kind);
        // A malformed line may have set a flag before the parser gave up, as the row without a
        // closing brace does, so flags are compared for valid WATCH commands only.
        if (c.kind == Kind::Watch) {
            EXPECT_EQ(command.enable, c.enable);
            EXPECT_EQ(command.json, c.json);
        }
    }
    // The quotes gain backslashes and the newline turns into '?', which keeps the report on one
    // line.
    EXPECT_EQ(TPGpsdErrorReport("bad \"x\"\n"), "{\"class\":\"ERROR\",\"message\":\"bad \\\"x\\\"?\"}\n");
}

TEST(TPGpsdProtocol, ListenAddresses) {
    // Rows that leave out the host or the port expect the default for that part. 70000 lies above
    // the 16-bit limit of 65535, and a v6 address with a port needs its brackets. Host and port of
    // the refused rows are not compared.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:2948", true, "127.0.0.1", 2948},
        {"[::1]:3000", true, "::1", 3000},
        {":4000", true, "127.0.0.1", 4000},
        {"0.0.0.0", true, "0.0.0.0", 2947},
        {"localhost:2947", false, "", 0},  // numeric only: no name lookups
        {"::1:3000", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:", true, "127.0.0.1", 2947},
        {"[::1", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh options for each row: the ":4000" row would otherwise inherit "::1" from the row
        // before it.
        TPGpsdListenerOptions options;
        std::string error;
        EXPECT_EQ(TPGpsdParseListenAddress(c.text, options, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(options.host, c.host);
            EXPECT_EQ(options.port, c.port);
        } else {
            // A refusal must come with a reason for the caller to show.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
