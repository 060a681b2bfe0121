/*
 * Runs command lines, written as plain strings, through TPToolParseArguments and checks what comes
 * back. Two tables carry most of the cases: accepted lines, each with a callback that inspects the
 * parsed invocation, and refused lines, each with a fragment the error text must contain. Both
 * loops cut the line into tokens with the same small helper and start each row with a fresh
 * invocation, so no row depends on another. A last test checks the help texts for the place data
 * credit and the closing newline.
 */
#include "Tools/terrapos/TPToolArguments.h"

#include <gtest/gtest.h>

namespace {

// Cuts at spaces and drops empty pieces, with no quoting, so a row cannot hold an empty argument
// or one with a space in it. For "ping --json", the first space is at 4, giving "ping"; the search
// from 5 finds none, so j becomes 11 and the rest is the last token. An empty line gives an empty
// vector, which is how the "no command given" row calls the parser without arguments.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

TEST(TPToolArguments, AcceptedCommandLines) {
    struct Row {
        const char* line;
        TPToolCommand command;
        std::function<void(const TPToolInvocation&)> check;
    };
    // The rows also fix the spelling rules: a global option may stand before or after the command,
    // and a value may follow its option as the next token or after "=".
    const Row rows[] = {
        {"ping", TPToolCommand::Ping, [](const TPToolInvocation& i) { EXPECT_FALSE(i.json); }},
        {"--json locate", TPToolCommand::Locate,
         [](const TPToolInvocation& i) {
             EXPECT_TRUE(i.json);
             EXPECT_FALSE(i.follow);
         }},
        {"locate --follow --count 3 --timeout 2.5 --json", TPToolCommand::Locate,
         [](const TPToolInvocation& i) {
             EXPECT_TRUE(i.follow && i.json);
             // Comparing an optional with a plain number fails when the optional is unset, so this
             // checks both that the option was recorded and its value.
             EXPECT_EQ(i.count, 3);
             EXPECT_EQ(i.timeout, 2.5);
         }},
        {"monitor 48.85,2.35,150 --id home", TPToolCommand::Monitor,
         [](const TPToolInvocation& i) {
             EXPECT_DOUBLE_EQ(i.latitude, 48.85);
             EXPECT_DOUBLE_EQ(i.longitude, 2.35);
             EXPECT_DOUBLE_EQ(i.radius, 150);
             EXPECT_EQ(i.identifier, "home");
         }},
        {"monitor -33.86,151.2,50", TPToolCommand::Monitor,
         [](const TPToolInvocation& i) {
             // The token starts with "-" and has commas in it, yet must be read as the region and
             // not as an unknown option.
             EXPECT_DOUBLE_EQ(i.latitude, -33.86);
             // Without --id the parser fills in this name; the struct's own default is an empty
             // string.
             EXPECT_EQ(i.identifier, "terrapos.monitor");
         }},
        {"geocode new york city", TPToolCommand::Geocode,
         [](const TPToolInvocation& i) { EXPECT_EQ(i.text, "new york city"); }},
        {"reverse -33.8568 -151.2153", TPToolCommand::Reverse,
         [](const TPToolInvocation& i) {
             // Here the coordinate is two separate tokens, and both may be negative without
             // needing "--" before them.
             EXPECT_DOUBLE_EQ(i.latitude, -33.8568);
             EXPECT_DOUBLE_EQ(i.longitude, -151.2153);
         }},
        {"timezone 48.85 2.35 --runtime-dir /tmp/x", TPToolCommand::TimeZone,
         [](const TPToolInvocation& i) { EXPECT_EQ(i.runtimeDirectory, "/tmp/x"); }},
        {"--runtime-dir=/run/t simulate track.gpx", TPToolCommand::Simulate,
         [](const TPToolInvocation& i) {
             EXPECT_EQ(i.path, "track.gpx");
             EXPECT_EQ(i.runtimeDirectory, "/run/t");
         }},
        {"simulate -- -odd-name.gpx", TPToolCommand::Simulate,
         [](const TPToolInvocation& i) { EXPECT_EQ(i.path, "-odd-name.gpx"); }},
        {"authorize com.example.app on", TPToolCommand::Authorize,
         [](const TPToolInvocation& i) {
             EXPECT_EQ(i.bundle, "com.example.app");
             EXPECT_TRUE(i.authorize);
         }},
        {"authorize com.example.app off", TPToolCommand::Authorize,
         [](const TPToolInvocation& i) { EXPECT_FALSE(i.authorize); }},
        {"status --verbose", TPToolCommand::Status, [](const TPToolInvocation& i) { EXPECT_TRUE(i.verbose); }},
        {"locate --follow -n 1 --max-age 2.5 --gpsd", TPToolCommand::Locate,
         [](const TPToolInvocation& i) {
             // -n is the short form of --count and lands in the same field.
             EXPECT_EQ(i.count, 1);
             EXPECT_EQ(i.maxAge, 2.5);
             EXPECT_TRUE(i.gpsd);
         }},
        {"simulate --stop", TPToolCommand::Simulate,
         [](const TPToolInvocation& i) { EXPECT_TRUE(i.stopSimulation && i.path.empty()); }},
        {"simulate --list --json", TPToolCommand::Simulate,
         [](const TPToolInvocation& i) { EXPECT_TRUE(i.listScenarios); }},
        // Help wins over missing arguments, per command and overall.
        {"monitor --help", TPToolCommand::Monitor, [](const TPToolInvocation& i) { EXPECT_TRUE(i.help); }},
        {"--help", TPToolCommand::None, [](const TPToolInvocation& i) { EXPECT_TRUE(i.help); }},
        {"--version", TPToolCommand::None, [](const TPToolInvocation& i) { EXPECT_TRUE(i.version); }},
    };
    // A parse failure ends the whole test at that row, because the callback would otherwise
    // inspect an invocation that was never filled in. The trace adds the command line to the
    // failure message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        TPToolInvocation inv;
        std::string error;
        ASSERT_TRUE(TPToolParseArguments(split(row.line), inv, &error)) << error;
        EXPECT_EQ(inv.command, row.command);
        row.check(inv);
    }
}

TEST(TPToolArguments, UsageErrorsSayWhatIsWrong) {
    struct Row {
        const char* line;
        const char* message;  // a part of the error
    };
    // The number rows probe each edge of strict parsing: 91 and 180.5 lie just outside their
    // ranges, "nan" and "1e999" (too large for a double) are not finite, and "12abc" has
    // characters left over. "--timeout -1" must complain about the value, which shows that -1 was
    // taken as the option's argument. "--id" at the end and "--id=" get different messages: the
    // first lacks a value, the second has an empty one.
    const Row rows[] = {
        {"", "no command given"},
        {"--json", "no command given"},
        {"fly", "unknown command \"fly\""},
        {"ping --bogus", "unknown option --bogus"},
        {"ping extra", "usage: terrapos ping"},
        {"reverse 48.8", "usage: terrapos reverse LAT LON"},
        {"reverse 91 0", "latitude must be a number from -90 to 90"},
        {"reverse 0 180.5", "longitude must be a number from -180 to 180"},
        {"reverse nan 0", "latitude"},
        {"reverse 1e999 0", "latitude"},
        {"timezone 12abc 3", "latitude"},
        {"monitor 1,2", "LAT,LON,RADIUS"},
        {"monitor 1,2,3,4", "LAT,LON,RADIUS"},
        {"monitor 1,2,0", "radius must be a positive number"},
        {"monitor 1,2,-5", "radius must be a positive number"},
        {"monitor 1,2,3 --id", "--id needs a value"},
        {"monitor 1,2,3 --id=", "--id needs a name"},
        {"locate --timeout 0", "--timeout needs a positive number"},
        {"locate --timeout -1", "--timeout needs a positive number"},
        {"locate --follow --count 0", "--count needs a whole number"},
        {"locate --follow --count 2.5", "--count needs a whole number"},
        {"locate --count 2", "--count only with --follow"},
        {"locate --id x", "locate does not take --id"},
        {"ping --follow", "ping does not take --follow"},
        {"ping --json=yes", "--json takes no value"},
        {"authorize com.example.app maybe", "on or off"},
        {"authorize com.example.app", "usage: terrapos authorize"},
        {"geocode", "usage: terrapos geocode"},
        {"--runtime-dir relative/dir ping", "--runtime-dir needs an absolute path"},
        {"locate --follow -n", "-n needs a value"},
        {"locate --max-age 0", "--max-age needs a positive number"},
        {"monitor 1,2,3 --max-age 5", "monitor does not take --max-age"},
        {"locate --json --gpsd", "cannot be combined"},
        {"simulate", "usage: terrapos simulate"},
        {"simulate a.gpx --stop", "usage: terrapos simulate"},
        {"simulate --stop --list", "usage: terrapos simulate"},
        {"ping --stop", "ping does not take --stop"},
    };
    // The message is searched for as a substring, so wording around the fragment may change
    // freely. These are non-fatal checks, so one run reports every row that fails.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        TPToolInvocation inv;
        std::string error;
        EXPECT_FALSE(TPToolParseArguments(split(row.line), inv, &error));
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
}

TEST(TPToolArguments, EveryHelpTextCreditsThePlaceData) {
    const char credit[] = "Place data \xC2\xA9 GeoNames (https://www.geonames.org/), CC BY 4.0";
    // The list is written out by hand and now holds each enumerator, None included; a new command
    // has to be added here to be covered.
    for (auto command : {TPToolCommand::None, TPToolCommand::Locate, TPToolCommand::Monitor, TPToolCommand::Geocode,
                         TPToolCommand::Reverse, TPToolCommand::Simulate, TPToolCommand::Status,
                         TPToolCommand::Authorize, TPToolCommand::TimeZone, TPToolCommand::Ping}) {
        std::string text = TPToolUsage(command);
        EXPECT_NE(text.find(credit), std::string::npos) << text;
        EXPECT_EQ(text.back(), '\n');
    }
    // Monitor takes its region as one comma-separated token, unlike reverse with its two, so the
    // help must show it in that form.
    EXPECT_NE(TPToolUsage(TPToolCommand::Monitor).find("monitor LAT,LON,RADIUS"), std::string::npos);
}

}  // namespace
