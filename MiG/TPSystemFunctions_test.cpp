/*
 * Tests the system functions against a fake daemon that records requests and gives prepared
 * replies. Most tests create a TPFakeDaemon, check that it listens, set replies with answerWith,
 * call a function and compare the recorded request, the result, the output parameters and the
 * captured log lines. A routine without a prepared reply succeeds, so a test prepares one only
 * when the content or the return code matters. Tables of rows cover the argument and reply
 * variants, and one test runs with no daemon at all.
 */
#include "MiG/TPSystemFunctions.h"

#include <cstring>

#include "MiG/TPMigStubs.h"
#include "Testing/TPSystemFunctionsTestSupport.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPLogCapture.h"

namespace {

using SystemFunctionsTest = TPSystemFunctionsTestFixture;
using V = TPMigValue;

// The text comes from a C string and so ends at its first NUL; a string with a NUL inside has to
// be built another way.
TPStringRef S(const char* s) { return TPString::create(s); }


// The arguments a request carried, compared field by field.
void expectArguments(const TPMigRequest& r, int32_t id, const std::vector<TPMigValue>& values) {
    // A failed ASSERT leaves only this helper, not the calling test. It is needed here because the
    // next line reads through `routine`.
    ASSERT_TRUE(r.routine);
    EXPECT_EQ(r.routine->id, id);
    // The loop below indexes both lists by the same number, so their sizes have to agree first.
    ASSERT_EQ(r.arguments.values.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.arguments.values[i].kind, values[i].kind);
        // The byte count of out-of-line data depends on how the value was encoded, so the tables
        // do not predict it. Kind and string are still compared for such an argument.
        if (values[i].kind != TPMigArg::OutOfLineCount) {
            EXPECT_EQ(r.arguments.values[i].integer, values[i].integer);
        }
        EXPECT_EQ(r.arguments.values[i].string, values[i].string);
    }
}

TEST_F(SystemFunctionsTest, GetLocationSendsTheBundleAndReturnsTheRecord) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // The fields set below are all nonzero, so one that is lost on the way cannot pass for a
    // zero-filled one.
    TPClientLocation sent{};
    sent.coordinate = {48.8566, 2.3522};
    sent.horizontalAccuracy = 65.0;
    sent.timestamp = 700000000.5;
    sent.floor = 2147483647;
    sent.integrity = 75;
    TPMigReplyOutputs reply;
    // The reply carries the structure as raw bytes at the start of the record, the same layout
    // TPGetLocation copies out again.
    std::memcpy(reply.location.data(), &sent, sizeof sent);
    daemon.answerWith(kTPRpcGetLocation, 0, reply);

    TPClientLocation got{};
    ASSERT_TRUE(TPGetLocation(S("com.example.app"), S("/opt/app"), true, &got));
    // Comparing the whole memory, padding included, works because the bytes are copied unchanged
    // in both directions and never assigned field by field.
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
    // The true flag arrives as 1; the last 0 is the constant that TPGetLocation adds itself.
    expectArguments(daemon.last().request, kTPRpcGetLocation,
                    {V::cString("com.example.app"), V::cString("/opt/app"), V::int32(1), V::int32(0)});

    // Null bundle strings travel as empty strings.
    ASSERT_TRUE(TPGetLocation(nullptr, nullptr, false, &got));
    expectArguments(daemon.last().request, kTPRpcGetLocation, {V::cString(""), V::cString(""), V::int32(0), V::int32(0)});

    // A daemon error leaves the output untouched.
    daemon.answerWith(kTPRpcGetLocation, 5);
    TPClientLocation untouched{};
    // A marker that a copied record would replace, so finding 7 afterwards shows that the failed
    // call wrote nothing.
    untouched.floor = 7;
    EXPECT_FALSE(TPGetLocation(nullptr, nullptr, false, &untouched));
    EXPECT_EQ(untouched.floor, 7);

    // The count taken beforehand proves that the null output was refused without a request, not
    // merely answered with false.
    size_t calls = daemon.requestCount();
    EXPECT_FALSE(TPGetLocation(nullptr, nullptr, false, nullptr));
    EXPECT_EQ(daemon.requestCount(), calls);
}


std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> plistData(const TPObjectRef& value, TPPropertyListFormat format) {
    std::vector<uint8_t> out;
    // EXPECT is used because an ASSERT cannot appear in a function that returns a value. After a
    // failure the test goes on with whatever bytes were written.
    EXPECT_TRUE(TPPropertyListCreateData(value, format, out, nullptr));
    return out;
}
TPMigReplyOutputs dataReply(std::vector<uint8_t> data) {
    TPMigReplyOutputs out;
    out.data = std::move(data);
    return out;
}
TPMigReplyOutputs valueReply(int32_t value) {
    TPMigReplyOutputs out;
    out.value = value;
    return out;
}
// Builds the expected entry for out-of-line data. The number is only a filler in the tables, since
// expectArguments skips the integer of this kind.
TPMigValue count(int64_t n) {
    TPMigValue v = V::outOfLineCount();
    v.integer = n;
    return v;
}

// Each function reaches its routine on its service with its arguments
// converted; one row per function.
TEST_F(SystemFunctionsTest, EveryFunctionSendsItsArguments) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    const auto Spi = TPMigService::Spi, Syn = TPMigService::Synchronous;
    // With its terminator this key takes exactly 1024 bytes, the most that can be sent, so the row
    // using it checks the upper edge of the limit.
    const std::string key1023(1023, 'k');
    // One call together with the service, routine and arguments it must produce. std::function
    // lets lambdas with and without captures share the table.
    struct Row {
        const char* name;
        std::function<void()> call;
        TPMigService service;
        int32_t id;
        std::vector<TPMigValue> values;
    };
    // The lambdas below capture these outputs by reference, so they have to be declared before the
    // table and live as long as it does.
    bool b = false;
    TPClientAuthorizationStatus status = 0;
    TPClientLocation location{};
    // Some rows sit on conversion edges. The flag 0x1ff arrives as 0xff and -2 as 0xfe, because
    // only the low byte is sent. The service mask has its top bit set to show that all 64 bits
    // survive the signed transport type. An identifier of 1024 bytes is one too long, so
    // authorization goes by the path, while a log message of that length is replaced by an empty
    // one.
    const std::vector<Row> rows = {
        {"apps", [] { TPCopyAppsUsingLocation(); }, Syn, kTPRpcGetAppsUsingLocation, {}},
        {"technologies", [] { TPCopyTechnologiesInUse(); }, Syn, kTPRpcGetTechnologiesInUse, {}},
        {"monitored regions", [] { TPCopyMonitoredRegions(S("id"), nullptr); }, Syn, kTPRpcCopyMonitoredRegions,
         {V::cString("id"), V::cString("")}},
        {"get default", [] { TPGetLocationDefault(S("Key")); }, Syn, kTPRpcGetLocationDefault, {V::cString("Key")}},
        {"get default, longest key", [&] { TPGetLocationDefault(S(key1023.c_str())); }, Syn,
         kTPRpcGetLocationDefault, {V::cString(key1023.c_str())}},
        {"ping", [] { TPPingDaemon(); }, Spi, kTPRpcPingDaemon, {}},
        {"capable", [] { TPInternalIsLocationServicesCapable(); }, Syn, kTPRpcIsLocationServicesCapable, {}},
        {"get enabled", [&] { TPInternalGetLocationServicesEnabled(&b); }, Syn, kTPRpcGetLocationServicesEnabled,
         {}},
        {"get gesture", [&] { TPInternalGetGestureServiceEnabled(&b); }, Syn, kTPRpcGetGestureServiceEnabled, {}},
        {"get private mode", [] { TPInternalGetPrivateMode(); }, Syn, kTPRpcGetPrivateMode, {}},
        {"authorization", [&] { TPInternalGetAuthorizationStatus(nullptr, S("/opt/app"), &status); }, Syn,
         kTPRpcGetAuthorizationStatus, {V::cString(""), V::cString("/opt/app")}},
        {"authorization for service",
         [&] { TPInternalGetAuthorizationStatusForService(S("id"), S("/p"), 0x8000000000000004ull, &status); }, Syn,
         kTPRpcGetAuthorizationStatusForService,
         {V::cString("id"), V::cString("/p"), V::int64(static_cast<int64_t>(0x8000000000000004ull))}},
        {"get location", [&] { TPGetLocation(S("id"), nullptr, false, &location); }, Syn, kTPRpcGetLocation,
         {V::cString("id"), V::cString(""), V::int32(0), V::int32(0)}},
        {"authorize application", [] { TPSetLocationAuthorizationForApplication(S("com.a"), 3); }, Spi,
         kTPRpcSetLocationAuthorization, {V::cString("com.a"), V::cString(""), V::int32(3)}},
        {"authorize, identifier wins", [] { TPSetLocationAuthorization(S("com.a"), S("/p"), 0x1ff); }, Spi,
         kTPRpcSetLocationAuthorization, {V::cString("com.a"), V::cString(""), V::int32(0xff)}},
        {"authorize by path", [] { TPSetLocationAuthorization(nullptr, S("/p"), -2); }, Spi,
         kTPRpcSetLocationAuthorization, {V::cString(""), V::cString("/p"), V::int32(0xfe)}},
        {"authorize, identifier too long", [] { TPSetLocationAuthorization(S(std::string(1024, 'i').c_str()),
                                                                           S("/p"), 1); },
         Spi, kTPRpcSetLocationAuthorization, {V::cString(""), V::cString("/p"), V::int32(1)}},
        {"set enabled", [] { TPInternalSetLocationServicesEnabled(true); }, Syn, kTPRpcSetLocationServicesEnabled,
         {V::int32(1)}},
        {"set gesture", [] { TPInternalSetGestureServiceEnabled(false); }, Syn, kTPRpcSetGestureServiceEnabled,
         {V::int32(0)}},
        {"set private mode", [] { TPInternalSetPrivateMode(5); }, Spi, kTPRpcSetPrivateMode, {V::int32(5)}},
        {"migration", [] { TPInternalPerformMigration(); }, Syn, kTPRpcPerformMigration, {}},
        {"shutdown", [] { TPShutdownDaemon(); }, Spi, kTPRpcShutdownDaemon, {}},
        {"statistics", [] { TPDisplayStatistics(); }, Spi, kTPRpcDisplayStatistics, {}},
        {"dump logs", [] { TPDumpLogs(S("why")); }, Spi, kTPRpcDumpLogs, {V::cString("why")}},
        {"dump logs, null", [] { TPDumpLogs(nullptr); }, Spi, kTPRpcDumpLogs, {V::cString("")}},
        {"dump logs, too long", [] { TPDumpLogs(S(std::string(1024, 'm').c_str())); }, Spi, kTPRpcDumpLogs,
         {V::cString("")}},
        {"copy last log", [] { TPCopyLastLog(); }, Spi, kTPRpcCopyLastLog, {}},
        {"set default", [] { TPSetLocationDefault(S("Key"), TPNumber::createInt32(7)); }, Syn,
         kTPRpcSetLocationDefault, {V::cString("Key"), count(0)}},
        {"autopause", [] { TPSetAutopauseState(true, false, true); }, Syn, kTPRpcSetAutopauseState, {count(0)}},
        {"route hint", [] { TPSetMapMatchingRouteHint(nullptr, 0); }, Syn, kTPRpcSetMapMatchingRouteHint,
         {count(0)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake daemon serves the whole table, so each row is measured against the number of
        // requests already received.
        size_t before = daemon.requestCount();
        row.call();
        // A one-way call can return before the daemon has taken the request, so last() is given
        // the expected count and comes before requestCount() is looked at.
        auto received = daemon.last(before + 1);
        // Exactly one new request: a function that called twice or not at all would fail here.
        ASSERT_EQ(daemon.requestCount(), before + 1);
        EXPECT_EQ(received.service, row.service);
        expectArguments(received.request, row.id, row.values);
    }
}

// Values sent as property-list data travel as binary property lists.
TEST_F(SystemFunctionsTest, ValuesTravelAsBinaryPropertyLists) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // Two entries of different types, so the comparison after the round trip covers more than a
    // single value.
    TPDictionaryRef value = TPDictionary::create();
    value->set("Level", TPNumber::createInt64(3));
    value->set("Name", S("x"));
    ASSERT_TRUE(TPSetLocationDefault(S("Key"), value));
    auto sent = daemon.last().request.arguments.outOfLine;
    // Starts as the opposite of the expected format, so the check below passes only if the parser
    // really reported Binary.
    TPPropertyListFormat format = TPPropertyListFormat::XML;
    TPObjectRef parsed = TPPropertyListCreateWithData(sent.data(), sent.size(), &format, nullptr);
    EXPECT_EQ(format, TPPropertyListFormat::Binary);
    EXPECT_TRUE(TPEqual(parsed, value));

    // No value, or one that is not a property list: no data, the key still sent.
    ASSERT_TRUE(TPSetLocationDefault(S("Key"), nullptr));
    EXPECT_TRUE(daemon.last().request.arguments.outOfLine.empty());
    // A UUID is a value object with no property-list form. binaryPlist gives up on it and returns
    // no bytes, yet the call goes out and succeeds.
    ASSERT_TRUE(TPSetLocationDefault(S("Key"), TPUUID::create()));
    EXPECT_TRUE(daemon.last().request.arguments.outOfLine.empty());
    EXPECT_EQ(daemon.last().request.stringAt(0), "Key");

    ASSERT_TRUE(TPSetAutopauseState(true, false, true));
    sent = daemon.last().request.arguments.outOfLine;
    auto state = TPCast<TPDictionary>(TPPropertyListCreateWithData(sent.data(), sent.size(), &format, nullptr));
    EXPECT_EQ(format, TPPropertyListFormat::Binary);
    ASSERT_TRUE(state);
    // An ASSERT, because the lines below index the entries and need all three to exist.
    ASSERT_EQ(state->count(), 3u);
    // Besides the values, the order is pinned: the entries arrive in the order in which
    // TPSetAutopauseState set them.
    EXPECT_EQ(state->entries()[0].first, "other");
    EXPECT_EQ(state->entries()[1].first, "vehicularNavigation");
    EXPECT_EQ(state->entries()[2].first, "fitness");
    // The middle flag differs from the other two, so swapping it with a neighbour would show.
    EXPECT_TRUE(TPEqual(state->get("other"), TPBoolean::trueValue()));
    EXPECT_TRUE(TPEqual(state->get("vehicularNavigation"), TPBoolean::falseValue()));
    EXPECT_TRUE(TPEqual(state->get("fitness"), TPBoolean::trueValue()));
}

// The daemon's property-list replies: which parse into a result, and which
// are refused with which line.
TEST_F(SystemFunctionsTest, PropertyListRepliesAreCheckedByType) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPDictionaryRef dictionary = TPDictionary::create();
    dictionary->set("com.example.app", TPDictionary::create());
    TPArrayRef array = TPArray::create({S("gps"), S("wifi")});
    // Short names that keep the rows below readable.
    const auto X = TPPropertyListFormat::XML, B = TPPropertyListFormat::Binary;
    // The expected texts contain the type ID of the value that came instead: an array reports 7
    // here, and a dictionary reports 8 in the next line.
    const std::string appsNotDict = "List of apps using location is not a dictionary -- type ID 7\n";
    const std::string techNotArray = "List of technologies in use is not an array -- type ID 8\n";
    const std::string regionsNotDict = "Returned type is not a dictionary\n";
    // One prepared reply with the object and the log line it must lead to.
    struct Row {
        const char* name;
        int32_t id;
        int32_t retCode;
        std::vector<uint8_t> data;
        TPObjectRef expected;  // null: no result
        std::string message;   // "": nothing logged
    };
    // The rows separate silent failures from logged ones. A reply that is empty, cut off, in
    // binary where XML is required, or accompanied by an error code gives null without a line. A
    // list that parses but has the wrong type gives null with a line. Defaults differ from the
    // other queries in accepting binary data and any type.
    const std::vector<Row> rows = {
        {"apps", kTPRpcGetAppsUsingLocation, 0, plistData(dictionary, X), dictionary, ""},
        {"apps, an array", kTPRpcGetAppsUsingLocation, 0, plistData(array, X), nullptr, appsNotDict},
        {"apps, binary", kTPRpcGetAppsUsingLocation, 0, plistData(dictionary, B), nullptr, ""},
        {"apps, empty", kTPRpcGetAppsUsingLocation, 0, {}, nullptr, ""},
        {"apps, garbage", kTPRpcGetAppsUsingLocation, 0, bytes("<plist><dict><key>"), nullptr, ""},
        {"apps, daemon error", kTPRpcGetAppsUsingLocation, 5, {}, nullptr, ""},
        {"technologies", kTPRpcGetTechnologiesInUse, 0, plistData(array, X), array, ""},
        {"technologies, a dictionary", kTPRpcGetTechnologiesInUse, 0, plistData(dictionary, X), nullptr,
         techNotArray},
        {"regions", kTPRpcCopyMonitoredRegions, 0, plistData(dictionary, X), dictionary, ""},
        {"regions, a string", kTPRpcCopyMonitoredRegions, 0, plistData(S("no"), X), nullptr, regionsNotDict},
        {"default, binary", kTPRpcGetLocationDefault, 0, plistData(array, B), array, ""},
        {"default, XML string", kTPRpcGetLocationDefault, 0, plistData(S("v"), X), S("v"), ""},
        {"default, no data", kTPRpcGetLocationDefault, 0, {}, nullptr, ""},
        {"default, daemon error", kTPRpcGetLocationDefault, 3, {}, nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        daemon.answerWith(row.id, row.retCode, dataReply(row.data));
        // Created anew for each row, so lines from an earlier row cannot be counted for this one.
        TPLogCapture capture;
        TPObjectRef got;
        // The default branch stands for the location default, the one remaining routine in the
        // table.
        switch (row.id) {
            case kTPRpcGetAppsUsingLocation: got = TPCopyAppsUsingLocation(); break;
            case kTPRpcGetTechnologiesInUse: got = TPCopyTechnologiesInUse(); break;
            case kTPRpcCopyMonitoredRegions: got = TPCopyMonitoredRegions(S("id"), S("/p")); break;
            default: got = TPGetLocationDefault(S("Key")); break;
        }
        // Rows without a result compare null with null, which has to count as equal. The message
        // tests `got` first since it may be null when the check fails.
        EXPECT_TRUE(TPEqual(got, row.expected)) << (got ? got->description() : "null");
        if (row.message.empty()) {
            // The streamed part is evaluated only when the check fails, and then there is at least
            // one entry, so front() is never called on an empty list.
            EXPECT_TRUE(capture.entries().empty()) << capture.entries().front().message;
        } else {
            // Counting the exact text and then looking at each entry also catches an extra line
            // that has another category or level.
            EXPECT_EQ(capture.count(row.message), 1u);
            for (const auto& e : capture.entries()) {
                EXPECT_EQ(e.category, kTPLogCategoryGeneric);
                EXPECT_EQ(e.word, TPLogLevelWord::Error);
            }
        }
    }
}

// Flag and status replies, success and failure, with their output rules.
TEST_F(SystemFunctionsTest, FlagAndStatusReplies) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // 7 stands for "nonzero but not 1": the flag getters must turn it into true, while the
    // authorization getters must hand it over unchanged.
    for (int32_t answer : {0, 1, 7}) {
        SCOPED_TRACE(answer);
        for (int32_t id : {kTPRpcGetLocationServicesEnabled, kTPRpcGetGestureServiceEnabled, kTPRpcGetPrivateMode,
                           kTPRpcIsLocationServicesCapable, kTPRpcGetAuthorizationStatus,
                           kTPRpcGetAuthorizationStatusForService})
            daemon.answerWith(id, 0, valueReply(answer));
        // Starts as the opposite of the expected flag: for the answer 0 it is true and has to
        // become false. A getter that returned true without writing would fail.
        bool enabled = answer == 0;
        EXPECT_TRUE(TPInternalGetLocationServicesEnabled(&enabled));
        EXPECT_EQ(enabled, answer != 0);
        enabled = answer == 0;
        EXPECT_TRUE(TPInternalGetGestureServiceEnabled(&enabled));
        EXPECT_EQ(enabled, answer != 0);
        EXPECT_EQ(TPInternalGetPrivateMode(), answer != 0);
        EXPECT_EQ(TPInternalIsLocationServicesCapable(), answer != 0);
        // -1 is none of the answers used, so the comparison proves that the status was written.
        TPClientAuthorizationStatus status = -1;
        EXPECT_TRUE(TPInternalGetAuthorizationStatus(S("id"), nullptr, &status));
        EXPECT_EQ(status, answer);
        status = -1;
        EXPECT_TRUE(TPInternalGetAuthorizationStatusForService(S("id"), nullptr, 1, &status));
        EXPECT_EQ(status, answer);
    }

    // A daemon error: outputs untouched, except the per-service status, which
    // is cleared first; the capability defaults to true.
    for (int32_t id : {kTPRpcGetLocationServicesEnabled, kTPRpcGetGestureServiceEnabled, kTPRpcGetPrivateMode,
                       kTPRpcIsLocationServicesCapable, kTPRpcGetAuthorizationStatus,
                       kTPRpcGetAuthorizationStatusForService, kTPRpcPingDaemon, kTPRpcSetLocationAuthorization})
        daemon.answerWith(id, 9, valueReply(1));
    bool enabled = true;
    EXPECT_FALSE(TPInternalGetLocationServicesEnabled(&enabled));
    EXPECT_FALSE(TPInternalGetGestureServiceEnabled(&enabled));
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(TPInternalGetPrivateMode());
    EXPECT_FALSE(TPPingDaemon());
    EXPECT_FALSE(TPSetLocationAuthorization(S("id"), nullptr, 1));
    // 3 differs from the 1 in the reply and from 0, so both outcomes can be told apart: the plain
    // getter keeps the 3, and the per-service getter, called next with the same variable, leaves
    // 0.
    TPClientAuthorizationStatus status = 3;
    EXPECT_FALSE(TPInternalGetAuthorizationStatus(S("id"), nullptr, &status));
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(TPInternalGetAuthorizationStatusForService(S("id"), nullptr, 1, &status));
    EXPECT_EQ(status, 0);
    // Starts only now so that the count covers this single call and not the failures above.
    TPLogCapture capture;
    EXPECT_TRUE(TPInternalIsLocationServicesCapable());
    EXPECT_EQ(capture.count("TPInternalIsLocationServicesCapable failed\n"), 1u);

    // Null outputs: false, and no call.
    size_t calls = daemon.requestCount();
    EXPECT_FALSE(TPInternalGetLocationServicesEnabled(nullptr));
    EXPECT_FALSE(TPInternalGetGestureServiceEnabled(nullptr));
    EXPECT_FALSE(TPInternalGetAuthorizationStatus(S("id"), nullptr, nullptr));
    EXPECT_FALSE(TPInternalGetAuthorizationStatusForService(S("id"), nullptr, 1, nullptr));
    EXPECT_EQ(daemon.requestCount(), calls);
}

// Bundle strings that cannot be sent are refused before any call.
TEST_F(SystemFunctionsTest, BundleStringsThatDoNotFitAreRefused) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // The two lengths sit on either side of the limit: 1023 bytes and the terminator make 1024,
    // while 1024 bytes leave no room for it.
    const std::string fits(1023, 'a'), tooLong(1024, 'a');
    // The length has to be given, because a constructor from a C string would stop after "com.a".
    // The 10 bytes are 5 letters and dots, the NUL and 4 letters.
    const std::string withNul("com.a\0evil", 10);
    const std::string badIdentifier = "Couldn't send bundle identifier!\n", badPath = "Couldn't send bundle path!\n";
    TPClientAuthorizationStatus status = 0;
    TPClientLocation location{};

    // The longest string that fits goes through unchanged.
    ASSERT_TRUE(TPInternalGetAuthorizationStatus(S(fits.c_str()), S(fits.c_str()), &status));
    EXPECT_EQ(daemon.last().request.stringAt(0), fits);
    EXPECT_EQ(daemon.last().request.stringAt(1), fits);

    struct Row {
        const char* name;
        TPStringRef identifier, path;
        std::string message;
    };
    // The path row needs an identifier that fits, since conversion stops at the first bad string
    // and would otherwise log the identifier line. The NUL row uses createTrusted with a
    // std::string, as S would cut the text at the NUL.
    const std::vector<Row> rows = {
        {"identifier of 1024 bytes", S(tooLong.c_str()), nullptr, badIdentifier},
        {"path of 1024 bytes", S("id"), S(tooLong.c_str()), badPath},
        {"identifier with a NUL", TPString::createTrusted(withNul), nullptr, badIdentifier},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t calls = daemon.requestCount();
        TPLogCapture capture;
        EXPECT_FALSE(TPInternalGetAuthorizationStatus(row.identifier, row.path, &status));
        EXPECT_FALSE(TPInternalGetAuthorizationStatusForService(row.identifier, row.path, 1, &status));
        EXPECT_FALSE(TPGetLocation(row.identifier, row.path, false, &location));
        EXPECT_FALSE(TPCopyMonitoredRegions(row.identifier, row.path));
        // Four functions are called and each logs the refusal once, which shows that they all
        // share the same check.
        EXPECT_EQ(capture.count(row.message), 4u);
        EXPECT_EQ(daemon.requestCount(), calls);
    }

    // Authorization falls back to the path; with nothing that fits, no call.
    size_t calls = daemon.requestCount();
    // Neither string fits, so the fallback to the path ends in false as well. The next two calls
    // have nothing to send at all.
    EXPECT_FALSE(TPSetLocationAuthorization(S(tooLong.c_str()), S(tooLong.c_str()), 1));
    EXPECT_FALSE(TPSetLocationAuthorization(nullptr, nullptr, 1));
    EXPECT_FALSE(TPSetLocationAuthorizationForApplication(nullptr, 1));
    EXPECT_EQ(daemon.requestCount(), calls);
}

TEST_F(SystemFunctionsTest, LocationDefaultKeys) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPLogCapture capture;
    EXPECT_FALSE(TPSetLocationDefault(nullptr, S("v")));
    // The null key has a line of its own and returns before the general failure line, which is why
    // that one is counted only once further down.
    EXPECT_EQ(capture.count("Key is NULL!\n"), 1u);
    EXPECT_FALSE(TPGetLocationDefault(nullptr));
    // A key cut to fit would name another default.
    EXPECT_FALSE(TPSetLocationDefault(S(std::string(1024, 'k').c_str()), S("v")));
    EXPECT_EQ(capture.count("Couldn't set location default!\n"), 1u);
    EXPECT_FALSE(TPGetLocationDefault(S(std::string(1024, 'k').c_str())));
    // The whole test has sent nothing so far: two null keys and two keys of 1024 bytes were all
    // turned away before a call.
    EXPECT_EQ(daemon.requestCount(), 0u);

    // Now the key fits and the daemon itself refuses. The failure line is the same as for the long
    // key, so the running count goes from 1 to 2.
    daemon.answerWith(kTPRpcSetLocationDefault, 4);
    EXPECT_FALSE(TPSetLocationDefault(S("Key"), S("v")));
    EXPECT_EQ(capture.count("Couldn't set location default!\n"), 2u);
}

TEST_F(SystemFunctionsTest, RouteHintLimit) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    // One segment more than the limit of 500, so the same array serves the largest accepted hint
    // and the first refused one.
    std::vector<uint64_t> segments(501);
    // The eight bytes of the base value all differ and each element adds its index, so a changed
    // byte order or a shifted copy cannot compare equal.
    for (size_t i = 0; i < segments.size(); ++i) segments[i] = 0x0102030405060708ull + i;
    const std::string limit = "Exceeded max number of route hint road segments (501 > 500)";

    TPLogCapture capture;
    ASSERT_TRUE(TPSetMapMatchingRouteHint(segments.data(), 500));
    auto sent = daemon.last().request;
    // 500 segments of 8 bytes each.
    ASSERT_EQ(sent.arguments.outOfLine.size(), 4000u);
    EXPECT_EQ(std::memcmp(sent.arguments.outOfLine.data(), segments.data(), 4000), 0);
    // The count argument is in bytes, 4000, and not in segments.
    EXPECT_EQ(sent.arguments.values.at(0).integer, 4000);
    EXPECT_TRUE(capture.entries().empty());

    // True although the hint was too long: an empty hint was sent instead and the daemon accepted
    // it. The log line is the only sign of the difference.
    ASSERT_TRUE(TPSetMapMatchingRouteHint(segments.data(), 501));
    sent = daemon.last().request;
    EXPECT_TRUE(sent.arguments.outOfLine.empty());
    EXPECT_EQ(sent.arguments.values.at(0).integer, 0);
    // An ASSERT, because the next lines read the first entry.
    ASSERT_EQ(capture.count(limit), 1u);
    // The route hint logs under the client category and the new-style error level, unlike the
    // other functions here, which use the generic category.
    EXPECT_EQ(capture.entries()[0].category, kTPLogCategoryClient);
    EXPECT_EQ(capture.entries()[0].word, TPLogLevelWord::ErrorNewStyle);

    // A negative count sends nothing rather than reading before the array.
    ASSERT_TRUE(TPSetMapMatchingRouteHint(segments.data(), -1));
    EXPECT_TRUE(daemon.last().request.arguments.outOfLine.empty());

    // Drops the line about the limit so that entries()[0] below is the line of the failed call.
    capture.clear();
    daemon.answerWith(kTPRpcSetMapMatchingRouteHint, 2);
    EXPECT_FALSE(TPSetMapMatchingRouteHint(segments.data(), 1));
    ASSERT_EQ(capture.count("Couldn't set map-matching route hint!"), 1u);
    EXPECT_EQ(capture.entries()[0].category, kTPLogCategoryClient);
    EXPECT_EQ(capture.entries()[0].word, TPLogLevelWord::ErrorNewStyle);
}

TEST(SystemFunctions, GenerateRoadSegmentId) {
    // `expected` is worked out by hand from the bit positions, so the table does not repeat the
    // formula under test.
    struct Row {
        uint64_t first;
        uint32_t second, third;
        uint64_t expected;
    };
    // 1, 2, 3 shows the normal case: 1 << 38 is 0x4000000000, 2 << 12 is 0x2000, and 3 fills the
    // low bits. A full 32-bit `third` reaches bit 31 and so enters the range of `second`; a full
    // `second` covers bits 12 to 43 and enters that of `first`. Bit 25 of `first` is the highest
    // that survives, at 25 + 38 = 63.
    const Row rows[] = {
        {1, 2, 3, 0x4000002003ull},
        {0, 0, 0, 0},
        {0, 0, 0xffffffffu, 0xffffffffull},                         // third overlaps second: not masked
        {0, 0xffffffffu, 0, 0xffffffffull << 12},                   // second overlaps first
        {1ull << 25, 0, 0, 1ull << 63},                              // first shifted by 38
        {0xffffffffffffffffull, 0, 0, 0xffffffffffffffffull << 38},  // high bits shift out
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // A nonzero start value makes the all-zero row meaningful: the function has to write the
        // 0.
        uint64_t out = 42;
        TPGenerateRoadSegmentId(&out, row.first, row.second, row.third);
        EXPECT_EQ(out, row.expected);
    }
    TPGenerateRoadSegmentId(nullptr, 1, 2, 3);  // ignored
}

TEST(SystemFunctions, NotificationNamesAndInertFunctions) {
    // The full texts are repeated here on purpose of comparison: changing a constant has to fail a
    // test, since a listener matches such a name by its text.
    EXPECT_STREQ(TPDaemonStartedNotification, "com.orvane.terraposd.started");
    EXPECT_STREQ(TPDaemonShutdownNotification, "com.orvane.terraposd.shutdown");
    EXPECT_STREQ(TPAuthStatusChangedNotification, "com.orvane.terraposd.authstatus");
    EXPECT_STREQ(TPAuthorizationStatusChangedNotification, "com.orvane.terraposd.authorization");
    EXPECT_STREQ(TPAppStatusChangedNotification, "com.orvane.terraposd.appstatus");
    EXPECT_STREQ(TPAppResetChangedNotification, "com.orvane.terraposd.appreset");
    EXPECT_STREQ(TPTechStatusChangedNotification, "com.orvane.terraposd.techstatus");
    EXPECT_STREQ(TPShouldDisplayStatusBarIconChangedNotification, "com.orvane.terraposd.statusbar");
    EXPECT_FALSE(TPGetControlPlaneStatusReport());
    // There is no result to look at; the call only has to return when given a real object.
    TPProvideNetworkDstUpdate(TPDictionary::create());
}

// With no daemon every function gives its failure value (the capability:
// true) and logs its failure line where it has one.
TEST_F(SystemFunctionsTest, UnreachableDaemon) {
    // No fake daemon is created in this test, so the calls below find no service. The capture
    // spans all of them, which is why each failure line is expected exactly once at the end.
    TPLogCapture capture;
    bool enabled = true;
    TPClientAuthorizationStatus status = 2;
    TPClientLocation location{};
    // A valid segment with a count of 1 is within the limit, so only the failed call can log.
    uint64_t segment = 1;
    EXPECT_FALSE(TPCopyAppsUsingLocation());
    EXPECT_FALSE(TPCopyTechnologiesInUse());
    EXPECT_FALSE(TPCopyMonitoredRegions(S("id"), nullptr));
    EXPECT_FALSE(TPGetLocationDefault(S("Key")));
    EXPECT_FALSE(TPPingDaemon());
    EXPECT_TRUE(TPInternalIsLocationServicesCapable());
    EXPECT_FALSE(TPInternalGetLocationServicesEnabled(&enabled));
    EXPECT_FALSE(TPInternalGetGestureServiceEnabled(&enabled));
    // Checked after both getters, so neither of them may have touched the flag.
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(TPInternalGetPrivateMode());
    EXPECT_FALSE(TPInternalGetAuthorizationStatus(S("id"), nullptr, &status));
    // Has to come before the per-service getter, which clears the same variable to 0 even though
    // it fails.
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(TPInternalGetAuthorizationStatusForService(S("id"), nullptr, 1, &status));
    EXPECT_FALSE(TPGetLocation(S("id"), nullptr, true, &location));
    EXPECT_FALSE(TPSetLocationAuthorization(S("id"), nullptr, 1));
    EXPECT_FALSE(TPInternalSetLocationServicesEnabled(true));
    EXPECT_FALSE(TPInternalSetGestureServiceEnabled(true));
    // Returns nothing and logs nothing; the call shows only that a missing daemon does no harm to
    // the caller.
    TPInternalSetPrivateMode(1);
    EXPECT_FALSE(TPInternalPerformMigration());
    EXPECT_FALSE(TPShutdownDaemon());
    EXPECT_FALSE(TPDisplayStatistics());
    EXPECT_FALSE(TPDumpLogs(S("x")));
    EXPECT_FALSE(TPCopyLastLog());
    EXPECT_FALSE(TPSetLocationDefault(S("Key"), S("v")));
    EXPECT_FALSE(TPSetAutopauseState(false, false, false));
    EXPECT_FALSE(TPSetMapMatchingRouteHint(&segment, 1));

    // The five functions below put the RPC result into their log line, so an unreachable service
    // must show up there with this code.
    const int dead = kTPPortSendInvalidDest;
    char line[128];
    // The first text is the one TPInternalPerformMigration writes; the others carry the names of
    // their functions with an underscore in front.
    const char* formats[] = {"_TPIntegrityCheck failed with result: %d\n", "_TPShutdownDaemon failed with result: %d\n",
                             "_TPDisplayStatistics failed with result: %d\n", "_TPDumpLogs failed with result: %d\n",
                             "_TPCopyLastLog failed with result: %d\n"};
    for (const char* format : formats) {
        // Fills in the code the way the logger does, because count() is given the finished line
        // and not the format.
        snprintf(line, sizeof line, format, dead);
        EXPECT_EQ(capture.count(line), 1u) << line;
    }
    for (const char* text : {"TPInternalIsLocationServicesCapable failed\n",
                             "TPInternalSetLocationServicesEnabled failed\n",
                             "TPInternalSetGestureServiceEnabled failed\n", "Couldn't set location default!\n",
                             "Couldn't set autopause state!\n", "Couldn't set map-matching route hint!"})
        EXPECT_EQ(capture.count(text), 1u) << text;
}

// Out-of-line replies are released on every path: many calls through each
// of them leave the descriptor count where it was.
TEST_F(SystemFunctionsTest, OutOfLineRepliesLeakNothing) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPArrayRef array = TPArray::create({S("gps")});
    // For the technologies query the four replies take four different ways out of the code: a good
    // array, a wrong type, bytes that do not parse and a format that is refused. The other queries
    // meet the same replies with their own outcomes.
    const std::vector<std::vector<uint8_t>> replies = {
        plistData(array, TPPropertyListFormat::XML), plistData(TPDictionary::create(), TPPropertyListFormat::XML),
        bytes("not a plist"), plistData(array, TPPropertyListFormat::Binary)};
    TPCopyTechnologiesInUse();  // the first call opens the cached right
    // Taken after the first call, so the connection that stays open is already included and does
    // not look like a leak.
    const int before = TPTestOpenDescriptorCount();
    TPLogCapture quiet;
    // 20 rounds of 4 replies and 4 functions make 320 calls, so even one descriptor lost on a
    // single path would add up to at least 20.
    for (int round = 0; round < 20; ++round) {
        for (const auto& data : replies) {
            for (int32_t id : {kTPRpcGetAppsUsingLocation, kTPRpcGetTechnologiesInUse, kTPRpcCopyMonitoredRegions,
                               kTPRpcGetLocationDefault})
                daemon.answerWith(id, 0, dataReply(data));
            TPCopyAppsUsingLocation();
            TPCopyTechnologiesInUse();
            // Null strings are sent as empty ones, so this still makes a real call and receives
            // the reply.
            TPCopyMonitoredRegions(nullptr, nullptr);
            TPGetLocationDefault(S("Key"));
        }
    }
    int now = TPTestOpenDescriptorCount();
    // Waits at most 100 times 10 ms, about a second, and stops as soon as the count is back, since
    // descriptors may be closed a little later on another thread.
    for (int i = 0; i < 100 && now > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = TPTestOpenDescriptorCount();
    }
    // A leak shows as growth; a descriptor of an earlier call may still be
    // closing on the I/O thread when `before` is taken.
    EXPECT_LE(now, before);
}

}  // namespace

// The C forms pass property lists as bytes: XML out (the caller frees it),
// either format in, and C strings for bundles and keys.
TEST_F(SystemFunctionsTest, CFormsPassPropertyListBytes) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPDictionaryRef dictionary = TPDictionary::create();
    dictionary->set("com.example.app", TPNumber::createInt64(1));

    daemon.answerWith(kTPRpcGetAppsUsingLocation, 0, dataReply(plistData(dictionary, TPPropertyListFormat::XML)));
    void* plist = nullptr;
    size_t length = 0;
    // The two pointer arguments select the C form, which asks through the object form and writes
    // the dictionary out again as XML.
    ASSERT_TRUE(TPCopyAppsUsingLocation(&plist, &length));
    // Starts as Binary so that the XML result below must come from the parser.
    TPPropertyListFormat format = TPPropertyListFormat::Binary;
    TPObjectRef parsed =
        TPPropertyListCreateWithData(static_cast<const uint8_t*>(plist), length, &format, nullptr);
    EXPECT_EQ(format, TPPropertyListFormat::XML);
    EXPECT_TRUE(TPEqual(parsed, dictionary));
    // Matches the malloc in copyOut; the buffer belongs to the caller once the function has
    // returned true.
    free(plist);

    // Failure leaves the outputs alone; a null output makes no call.
    daemon.answerWith(kTPRpcGetAppsUsingLocation, 5);
    // Any known address will do as a marker. It is never freed or read through, only compared, and
    // a buffer written by mistake would have another address.
    void* untouched = &length;
    EXPECT_FALSE(TPCopyAppsUsingLocation(&untouched, &length));
    EXPECT_EQ(untouched, &length);
    size_t before = daemon.requests().size();
    // One null output is enough for a refusal, even though the other one is valid.
    EXPECT_FALSE(TPCopyTechnologiesInUse(nullptr, &length));
    EXPECT_EQ(daemon.requests().size(), before);

    // In: a binary list travels as the value; bytes that are no property
    // list are refused before any call.
    std::vector<uint8_t> binary = plistData(dictionary, TPPropertyListFormat::Binary);
    // The plain C string key selects the C form. The bytes are parsed and written again on the
    // way, so the next check compares the values and not the bytes.
    ASSERT_TRUE(TPSetLocationDefault("Key", binary.data(), binary.size()));
    auto sent = daemon.last().request.arguments.outOfLine;
    EXPECT_TRUE(TPEqual(TPPropertyListCreateWithData(sent.data(), sent.size(), nullptr, nullptr), dictionary));
    EXPECT_EQ(daemon.last().request.stringAt(0), "Key");
    before = daemon.requests().size();
    const char garbage[] = "<plist><dict><key>";
    // The terminator is left out of the length, so the parser sees just the 18 characters of the
    // unfinished list.
    EXPECT_FALSE(TPSetLocationDefault("Key", garbage, sizeof garbage - 1));
    EXPECT_EQ(daemon.requests().size(), before);

    // C strings: null is "none", as in the object form.
    daemon.answerWith(kTPRpcGetAuthorizationStatus, 0);
    // The prepared reply succeeds, so the call is expected to return true; what matters here are
    // the two strings read back from the request.
    TPClientAuthorizationStatus status = -1;
    EXPECT_TRUE(TPInternalGetAuthorizationStatus("com.example.app", nullptr, &status));
    EXPECT_EQ(daemon.last().request.stringAt(0), "com.example.app");
    EXPECT_EQ(daemon.last().request.stringAt(1), "");
}
