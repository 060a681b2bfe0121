// The tool's output forms: its JSON (read back by a real JSON parser), the
// fields of a fix in each form, address parts, and the socket table look-up
// behind the lost-daemon watch.
#include "Tools/terrapos/TPToolOutput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "Client/TPClientRecords.h"
#include "Tools/terrapos/TPToolDaemonWatch.h"

namespace {

using nlohmann::json;

// Comparing whole key sets catches an extra field as well as a missing one, without depending on
// key order.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

TPClientLocation fix3D() {
    // Starting from the invalid record leaves the floor unset, which is why "floor" is absent from
    // the key set expected below.
    TPClientLocation fix = kTPClientLocationInvalid;
    fix.coordinate = {48.8583701, 2.2944813};
    fix.horizontalAccuracy = 12.0;
    fix.altitude = 35.5;
    fix.verticalAccuracy = 4.0;
    fix.speed = 1.5;
    fix.speedAccuracy = 0.5;
    fix.course = 90.0;
    fix.courseAccuracy = 10.0;
    fix.timestamp = 700000000.25;  // 2023-03-08T20:26:40.250Z
    fix.type = 3;
    return fix;
}

// Parses the output with an independent parser, so escaping, nesting and number syntax are checked
// together with the values.
TEST(TPToolOutput, JsonIsForPrograms) {
    auto inner = TPArray::create();
    inner->append(TPBoolean::create(false));
    inner->append(TPNumber::createDouble(NAN));
    inner->append(TPStr("a\"b\n"));
    auto d = TPDictionary::create();
    d->set("flag", TPBoolean::create(true));
    d->set("count", TPNumber::createInt64(-7));
    // The largest uint64 does not fit an int64, so this takes the unsigned path of writeNumber.
    d->set("big", TPNumber::createUInt64(18446744073709551615ull));
    d->set("real", TPNumber::createDouble(48.8583701));
    d->set("sum", TPNumber::createDouble(0.1 + 0.2));
    d->set("list", inner);
    json parsed = json::parse(TPToolJsonText(d));
    EXPECT_EQ(parsed["flag"], true);
    EXPECT_TRUE(parsed["flag"].is_boolean());
    EXPECT_EQ(parsed["count"], -7);
    EXPECT_EQ(parsed["big"].get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(parsed["real"].get<double>(), 48.8583701);  // comes back as written
    // Checked on the raw text, since the number of digits is the point: the sum is
    // 0.30000000000000004 in binary. The comma in the pattern rules out extra digits and relies on
    // another key following "sum".
    EXPECT_NE(TPToolJsonText(d).find("\"sum\":0.3,"), std::string::npos) << TPToolJsonText(d);
    EXPECT_EQ(parsed["list"][0], false);
    EXPECT_TRUE(parsed["list"][1].is_null());
    EXPECT_EQ(parsed["list"][2], "a\"b\n");
}

// Runs one record through the three forms, then removes fields to see that unknown values vanish
// instead of being printed as -1.
TEST(TPToolOutput, FixFieldsInEachForm) {
    const double now = 700000003.75;  // 3.5 s later
    TPClientLocation full = fix3D();
    json j = json::parse(TPToolJsonText(TPToolLocationObject(full, now)));
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"latitude", "longitude", "horizontalAccuracy", "altitude",
                                                 "verticalAccuracy", "speed", "speedAccuracy", "course",
                                                 "courseAccuracy", "time", "unixTime", "age", "mode", "type",
                                                 "source"}));
    EXPECT_EQ(j["time"], "2023-03-08T20:26:40.250Z");
    // 700000000.25 plus the epoch offset 978307200 gives this value; the quarter second survives
    // the rounding to milliseconds.
    EXPECT_DOUBLE_EQ(j["unixTime"].get<double>(), 1678307200.25);
    EXPECT_DOUBLE_EQ(j["age"].get<double>(), 3.5);
    EXPECT_EQ(j["mode"], 3);
    EXPECT_EQ(j["source"], "replay");

    json tpv = json::parse(TPToolJsonText(TPToolGpsdObject(full)));
    // The gpsd form has no age, source or Unix time, so its key set is checked separately.
    EXPECT_EQ(keysOf(tpv), (std::set<std::string>{"class", "device", "mode", "time", "lat", "lon", "alt", "eph",
                                                   "epv", "track", "speed", "eps", "epd"}));
    EXPECT_EQ(tpv["class"], "TPV");
    EXPECT_EQ(tpv["mode"], 3);
    EXPECT_EQ(tpv["lat"].get<double>(), 48.8583701);
    EXPECT_EQ(tpv["eph"].get<double>(), 12.0);

    // Without altitude, speed or course: a 2D fix and nothing unknown printed.
    TPClientLocation flat = fix3D();
    // The altitude stays at 35.5 here; losing its accuracy alone is enough to drop to mode 2 and
    // hide both fields.
    flat.verticalAccuracy = -1;
    flat.speed = flat.speedAccuracy = flat.course = flat.courseAccuracy = -1;
    j = json::parse(TPToolJsonText(TPToolLocationObject(flat, now)));
    EXPECT_EQ(j["mode"], 2);
    for (const char* absent : {"altitude", "verticalAccuracy", "speed", "course", "speedAccuracy"})
        EXPECT_FALSE(j.contains(absent)) << absent;
    tpv = json::parse(TPToolJsonText(TPToolGpsdObject(flat)));
    EXPECT_EQ(tpv["mode"], 2);
    EXPECT_FALSE(tpv.contains("alt"));
    EXPECT_FALSE(tpv.contains("speed"));

    TPClientLocation none = kTPClientLocationInvalid;
    // The tool's own mode for no fix is 0, while the gpsd object says 1 for the same record.
    EXPECT_EQ(TPToolFixMode(none), 0);
    EXPECT_EQ(json::parse(TPToolJsonText(TPToolGpsdObject(none)))["mode"], 1);  // gpsd's "no fix"

    // The text form shows the age; a fix from the future is not negative.
    EXPECT_NE(TPToolLocationText(full, now).find(", 3.5 s old\n"), std::string::npos) << TPToolLocationText(full, now);
    // `now` lies 10 s before the timestamp, as when two clocks disagree, and the age is held at 0.
    EXPECT_EQ(TPToolFixAge(full, full.timestamp - 10), 0.0);
}

// Only whole parts that are equal are dropped: "France" stays beside the region name that contains
// it, and "York" beside "North Yorkshire". Empty parts leave no stray comma.
TEST(TPToolOutput, AddressPartsAreKeptWhole) {
    struct Row {
        std::vector<std::string> parts;
        const char* line;
    } rows[] = {
        {{"Paris", "\xC3\x8Ele-de-France", "France"}, "Paris, \xC3\x8Ele-de-France, France"},
        {{"New York", "New York", "United States"}, "New York, United States"},
        {{"York", "North Yorkshire", "", "United Kingdom"}, "York, North Yorkshire, United Kingdom"},
        {{"", ""}, ""},
    };
    for (const auto& row : rows) {
        // Names the failing row by its expected line.
        SCOPED_TRACE(row.line);
        EXPECT_EQ(TPToolJoinParts(row.parts), row.line);
    }
}

TEST(TPToolOutput, ListeningSocketsFromTheKernelTable) {
    // Laid out like Linux's /proc/net/unix. The first socket is listening (flags 00010000, state
    // 01), the second is connected (flags 0, state 03), and the third has no path, which the
    // parser has to tolerate.
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 1001 /run/t/reg.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 1002 /run/t/old.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 1003\n";
    EXPECT_EQ(TPToolSocketListeningIn(table, "/run/t/reg.sock"), TPToolListening::Yes);
    EXPECT_EQ(TPToolSocketListeningIn(table, "/run/t/old.sock"), TPToolListening::No);  // connected, not listening
    EXPECT_EQ(TPToolSocketListeningIn(table, "/run/t/gone.sock"), TPToolListening::No);
    // An empty table proves nothing, so the answer is Unknown rather than No. serviceSocketPresent
    // relies on the difference: it rejects a socket on No alone.
    EXPECT_EQ(TPToolSocketListeningIn("", "/run/t/reg.sock"), TPToolListening::Unknown);
}

}  // namespace
