/*
 * Tests the ISO 8601 reader, the GPX and NMEA parsers and the file reader. Tables pair input text
 * with the expected verdict and counts, and SCOPED_TRACE names the row that failed. Expected times
 * come from TPTrackAbsoluteTime through at(), so the text rows compare two routes to the same
 * number, while the literal 0.0 row pins the epoch. The last parser test reads two sample files
 * from disk and checks that both formats yield the same fixes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Testing/TPSourcesTestSupport.h"
#include "Daemon/Sources/TPTrack.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"

namespace {

bool parseGPX(const std::string& text, TPTrackParseResult& out, std::string* errorOut = nullptr) {
    return TPGPXParse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, errorOut);
}
bool parseNMEA(const std::string& text, TPTrackParseResult& out, std::string* errorOut = nullptr) {
    return TPNMEAParse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, errorOut);
}

// Uses EXPECT and not ASSERT because ASSERT returns without a value and so cannot stand in a
// function that returns double. Impossible fields are reported and give 0.
double at(int y, int mo, int d, int h, int mi, double s) {
    double t = 0;
    EXPECT_TRUE(TPTrackAbsoluteTime(y, mo, d, h, mi, s, t));
    return t;
}

// Only the version attribute follows the argument; the namespace stays that of 1.1, so the rows
// for "1.0" and "2.0" differ from the others in the attribute alone.
std::string gpx(const std::string& body, const std::string& version = "1.1") {
    return "<?xml version=\"1.0\"?><gpx version=\"" + version +
           "\" xmlns=\"http://www.topografix.com/GPX/1/1\">" + body + "</gpx>";
}

// The offset is subtracted to reach UTC: 10:00:10+02:00 loses 7200 s and 07:30:10-0030 gains 1800
// s, so both are 08:00:10. The failing rows cover a day that the month lacks, hour 24, text after
// the zone, a point without digits, a date without time and an offset hour above 23.
TEST(TPTrackTime, ISO8601Table) {
    struct Row {
        const char* text;
        bool ok;
        double expected;
    } rows[] = {
        {"2001-01-01T00:00:00Z", true, 0.0},
        {"2024-05-04T08:00:10Z", true, at(2024, 5, 4, 8, 0, 10)},
        {"2024-05-04T08:00:10.250Z", true, at(2024, 5, 4, 8, 0, 10.25)},
        {"2024-05-04T10:00:10+02:00", true, at(2024, 5, 4, 8, 0, 10)},
        {"2024-05-04T07:30:10-0030", true, at(2024, 5, 4, 8, 0, 10)},
        {"  2024-05-04T08:00:10  ", true, at(2024, 5, 4, 8, 0, 10)},  // no zone: UTC
        {"2024-02-30T00:00:00Z", false, 0},
        {"2024-05-04T24:00:00Z", false, 0},
        {"2024-05-04T08:00:10ZZ", false, 0},
        {"2024-05-04T08:00:10.Z", false, 0},
        {"2024-05-04", false, 0},
        {"", false, 0},
        {"2024-05-04T08:00:10+25:00", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        double t = -7;
        EXPECT_EQ(TPTrackParseISO8601(row.text, t), row.ok);
        // For a refused row only the verdict is checked, not what is left in t.
        if (row.ok) {
            EXPECT_NEAR(t, row.expected, 1e-6);
        }
    }
}

// The first point has no <hdop> and takes the default accuracy, the second has one and takes the
// scaled value, so one document covers both paths.
TEST(TPGPXParse, ReadsPointsTimesAndFillsMotion) {
    TPTrackParseResult r;
    ASSERT_TRUE(parseGPX(gpx("<trk><trkseg>"
                             "<trkpt lat=\"48.2\" lon=\"16.37\"><ele>170</ele><time>2024-05-04T08:00:00Z</time></trkpt>"
                             "<trkpt lat=\"48.201\" lon=\"16.37\"><ele>171</ele><time>2024-05-04T08:00:10Z</time>"
                             "<hdop>2</hdop></trkpt>"
                             "</trkseg></trk>"),
                         r));
    ASSERT_EQ(r.points.size(), 2u);
    const TPClientLocation& a = r.points[0];
    // The unary plus makes a temporary copy of the field, so the macro's reference parameters bind
    // to that copy and not to the field itself. The same holds for the other fields written with a
    // plus below.
    EXPECT_EQ(+a.type, kTPLocationSourceTypeReplay);
    EXPECT_DOUBLE_EQ(+a.coordinate.latitude, 48.2);
    EXPECT_DOUBLE_EQ(+a.altitude, 170.0);
    EXPECT_EQ(+a.verticalAccuracy, kTPTrackDefaultVerticalAccuracy);
    EXPECT_EQ(+a.horizontalAccuracy, kTPTrackDefaultHorizontalAccuracy);
    EXPECT_NEAR(+a.timestamp, at(2024, 5, 4, 8, 0, 0), 1e-6);
    // 0.001 degree of latitude north in 10 s: about 11.1 m/s, course 0.
    EXPECT_NEAR(+a.speed, 11.13, 0.05);
    EXPECT_NEAR(+a.course, 0.0, 1e-6);
    // The last point has no successor; it gets the bearing of the segment that leads to it, which
    // is again due north.
    EXPECT_NEAR(+r.points[1].course, 0.0, 1e-6);
    // An <hdop> of 2 at 5 metres per unit gives 10 metres.
    EXPECT_EQ(+r.points[1].horizontalAccuracy, 2 * kTPTrackMetresPerDOP);
}

// In "bad points skipped" five points fail, by a latitude above 90, a nan, an inf, a missing lon
// and trailing text after a number; the sixth, at longitude -180, passes because the limit itself
// is valid. A bad time or elevation costs only that field and is not counted as skipped. The
// waypoint row puts <wpt> before <trk> to show that the choice goes by kind and not by document
// order. The two entity rows are refused although the entity is used only in <name>.
TEST(TPGPXParse, DocumentTable) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        size_t points;
        size_t skipped;
    } rows[] = {
        {"GPX 1.0 speed and course kept", gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\"><speed>3.5</speed><course>90</course></trkpt>"
                                              "<trkpt lat=\"1.001\" lon=\"2\"/></trkseg></trk>", "1.0"), true, 2, 0},
        {"route when no track", gpx("<rte><rtept lat=\"1\" lon=\"2\"/><rtept lat=\"1\" lon=\"2.1\"/></rte><wpt lat=\"5\" lon=\"5\"/>"), true, 2, 0},
        {"track preferred over waypoints", gpx("<wpt lat=\"5\" lon=\"5\"/><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/></trkseg></trk>"), true, 1, 0},
        {"waypoints alone", gpx("<wpt lat=\"5\" lon=\"5\"/><wpt lat=\"6\" lon=\"5\"/>"), true, 2, 0},
        {"bad points skipped", gpx("<trk><trkseg><trkpt lat=\"91\" lon=\"2\"/><trkpt lat=\"nan\" lon=\"2\"/>"
                                   "<trkpt lat=\"1\" lon=\"inf\"/><trkpt lat=\"1\"/><trkpt lat=\"1x\" lon=\"2\"/>"
                                   "<trkpt lat=\"1\" lon=\"-180\"/></trkseg></trk>"), true, 1, 5},
        {"bad time and elevation ignored", gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\"><ele>high</ele><time>noon</time></trkpt></trkseg></trk>"), true, 1, 0},
        {"only bad points", gpx("<trk><trkseg><trkpt lat=\"100\" lon=\"2\"/></trkseg></trk>"), false, 0, 0},
        {"empty gpx", gpx(""), false, 0, 0},
        {"not gpx", "<?xml version=\"1.0\"?><kml/>", false, 0, 0},
        {"unknown version", gpx("<wpt lat=\"5\" lon=\"5\"/>", "2.0"), false, 0, 0},
        {"malformed", "<gpx version=\"1.1\"><trk><trkseg><trkpt lat=\"1\" lon=\"2\">", false, 0, 0},
        {"empty input", "", false, 0, 0},
        {"entity declared", "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY e \"x\">]><gpx version=\"1.1\"><wpt lat=\"1\" lon=\"1\"><name>&e;</name></wpt></gpx>", false, 0, 0},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><gpx version=\"1.1\"><wpt lat=\"1\" lon=\"1\"><name>&e;</name></wpt></gpx>", false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPTrackParseResult r;
        std::string error;
        EXPECT_EQ(parseGPX(row.text, r, &error), row.ok) << error;
        // Points and skipped are compared only on success; a refused document must instead explain
        // itself in the error text.
        if (row.ok) {
            EXPECT_EQ(r.points.size(), row.points);
            EXPECT_EQ(r.skipped, row.skipped);
            for (const auto& p : r.points) EXPECT_TRUE(TPLocationCoordinate2DIsValid(p.coordinate));
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The second point lies due north of the first, so a computed course would be 0; reading 90 shows
// that the file's value was not overwritten.
TEST(TPGPXParse, KeepsGivenSpeedAndCourse) {
    TPTrackParseResult r;
    ASSERT_TRUE(parseGPX(gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\"><speed>3.5</speed><course>90</course></trkpt>"
                             "<trkpt lat=\"1.001\" lon=\"2\"/></trkseg></trk>", "1.0"), r));
    EXPECT_EQ(+r.points[0].speed, 3.5);
    EXPECT_EQ(+r.points[0].course, 90.0);
    EXPECT_LT(+r.points[1].speed, 0.0);  // no times: speed stays unknown
}

TEST(TPGPXParse, SizeAndCountBounds) {
    TPTrackParseResult r;
    std::string error;
    // One byte above the limit. Blanks would be refused as GPX anyway, so the search for "larger"
    // is what shows that the size check was the one to answer.
    std::string huge(kTPTrackMaxBytes + 1, ' ');
    EXPECT_FALSE(parseGPX(huge, r, &error));
    EXPECT_NE(error.find("larger"), std::string::npos);

    std::string many = "<gpx version=\"1.1\">";
    // The loop runs to and including the limit and so writes 100001 points, one too many.
    for (size_t i = 0; i <= kTPTrackMaxPoints; ++i) many += "<wpt lat=\"1\" lon=\"1\"/>";
    many += "</gpx>";
    // Each waypoint takes 22 bytes, about 2.2 MB in all, so the document stays below the size
    // limit and only the point count can refuse it.
    ASSERT_LE(many.size(), kTPTrackMaxBytes);
    EXPECT_FALSE(parseGPX(many, r, &error));
    EXPECT_NE(error.find("more than"), std::string::npos);
}

// One epoch as a receiver would log it: RMC brings the date, 10 knots and course 45, GGA the
// altitude and HDOP 1.2, GSA the HDOP 1.0 and VDOP 1.5. GSA has no time field, so it can join a
// fix only by its place in the log.
std::string epochSentences(const std::string& hms, const std::string& lat, const std::string& lon) {
    return TPTestNMEASentence("GPRMC," + hms + ",A," + lat + ",N," + lon + ",E,10.0,45.0,040524,,,A") +
           TPTestNMEASentence("GPGGA," + hms + "," + lat + ",N," + lon + ",E,1,08,1.2,200.5,M,46.0,M,,") +
           TPTestNMEASentence("GPGSA,A,3,01,02,03,04,,,,,,,,,1.8,1.0,1.5");
}

TEST(TPNMEAParse, MergesSentencesOfOneTime) {
    TPTrackParseResult r;
    // Only the first epoch has a GST sentence, so the two fixes take their accuracies from
    // different sources.
    std::string log = epochSentences("080000.00", "4812.0000", "01622.0000") +
                      TPTestNMEASentence("GPGST,080000.00,1.8,3.1,2.2,40.0,3.0,4.0,6.0") +
                      epochSentences("080001.00", "4812.0060", "01622.0000");
    ASSERT_TRUE(parseNMEA(log, r));
    ASSERT_EQ(r.points.size(), 2u);
    const TPClientLocation& a = r.points[0];
    // NMEA packs degrees and minutes together: 4812.0000 is 48 degrees and 12 minutes, 48 + 12/60
    // = 48.2. Likewise 01622.0000 is 16 + 22/60.
    EXPECT_DOUBLE_EQ(+a.coordinate.latitude, 48.2);
    EXPECT_NEAR(+a.coordinate.longitude, 16.366666666, 1e-8);
    EXPECT_NEAR(+a.horizontalAccuracy, 5.0, 1e-9);  // hypot(3, 4) from GST
    EXPECT_EQ(+a.verticalAccuracy, 6.0);
    EXPECT_EQ(+a.altitude, 200.5);
    // RMC gives knots; 10 knots are 10 * 1852 m in 3600 s, about 5.14 m/s.
    EXPECT_NEAR(+a.speed, 10.0 * 1852.0 / 3600.0, 1e-9);
    EXPECT_EQ(+a.course, 45.0);
    EXPECT_NEAR(+a.timestamp, at(2024, 5, 4, 8, 0, 0), 1e-6);
    // No GST for the second: HDOP from GSA (1.0) times the DOP scale.
    EXPECT_NEAR(+r.points[1].horizontalAccuracy, 1.0 * kTPTrackMetresPerDOP, 1e-9);
    // VDOP 1.5 times 5 gives 7.5 metres. The horizontal value above is 5.0 and not 6.0, which
    // shows that GSA's HDOP wins over the 1.2 in GGA.
    EXPECT_NEAR(+r.points[1].verticalAccuracy, 1.5 * kTPTrackMetresPerDOP, 1e-9);
    EXPECT_NEAR(r.points[1].timestamp - a.timestamp, 1.0, 1e-6);
}

// All rows but the last three and the GGA one contain one good sentence, so a bad neighbour must
// not cost the valid fix. Sentences that are well formed but report no fix, or are of an unused
// kind, are ignored without a count; damaged ones count as skipped. A missing checksum counts as a
// checksum error too, while the overlong line is only skipped. In "junk lines" the two texts count
// and the blank lines do not.
TEST(TPNMEAParse, SentenceTable) {
    const std::string good = TPTestNMEASentence("GNRMC,120000,A,0100.0000,S,00200.0000,W,0,0,010124,,");
    std::string badSum = good;
    // Swaps the last checksum digit, which stands before the two line-end characters, for one that
    // is certain to differ: '0' becomes '1' and anything else becomes '0'.
    badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
    struct Row {
        const char* name;
        std::string log;
        bool ok;
        size_t points, skipped, checksumErrors;
    } rows[] = {
        {"one RMC, southern and western", good, true, 1, 0, 0},
        {"GGA alone, any talker", TPTestNMEASentence("GLGGA,120000,0100.0000,N,00200.0000,E,2,05,1.0,10,M,,M,,"), true, 1, 0, 0},
        {"bad checksum skipped", badSum + good, true, 1, 1, 1},
        {"missing checksum", "$GPRMC,120000,A,0100.0000,N,00200.0000,E,0,0,010124,,\r\n" + good, true, 1, 1, 1},
        {"void fix ignored", TPTestNMEASentence("GPRMC,120001,V,0100.0000,N,00200.0000,E,0,0,010124,,") + good, true, 1, 0, 0},
        {"GGA quality 0 ignored", TPTestNMEASentence("GPGGA,120001,0100.0000,N,00200.0000,E,0,00,,,M,,M,,") + good, true, 1, 0, 0},
        {"missing fields", TPTestNMEASentence("GPRMC,120001,A,0100.0000,N") + good, true, 1, 1, 0},
        {"latitude out of range", TPTestNMEASentence("GPRMC,120001,A,9100.0000,N,00200.0000,E,0,0,010124,,") + good, true, 1, 1, 0},
        {"minutes out of range", TPTestNMEASentence("GPRMC,120001,A,0160.0000,N,00200.0000,E,0,0,010124,,") + good, true, 1, 1, 0},
        {"bad hemisphere", TPTestNMEASentence("GPRMC,120001,A,0100.0000,Q,00200.0000,E,0,0,010124,,") + good, true, 1, 1, 0},
        {"bad date", TPTestNMEASentence("GPRMC,120001,A,0100.0000,N,00200.0000,E,0,0,320124,,") + good, true, 1, 1, 0},
        {"nan fields", TPTestNMEASentence("GPRMC,120001,A,nan,N,inf,E,0,0,010124,,") + good, true, 1, 1, 0},
        {"overlong line", "$GP" + std::string(200, 'A') + "*00\n" + good, true, 1, 1, 0},
        {"junk lines", "hello\n\n\r\n" + good + "garbage", true, 1, 2, 0},
        {"unknown sentences ignored", TPTestNMEASentence("GPGSV,3,1,11,01,02,03,04") + good, true, 1, 0, 0},
        {"only void", TPTestNMEASentence("GPRMC,120001,V,,,,,,,010124,,"), false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
        {"only bad checksums", badSum + badSum, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPTrackParseResult r;
        std::string error;
        EXPECT_EQ(parseNMEA(row.log, r, &error), row.ok) << error;
        // The counts of a refused log are not compared; the row ends once the error text is known
        // to be there.
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r.points.size(), row.points);
        EXPECT_EQ(r.skipped, row.skipped);
        EXPECT_EQ(r.checksumErrors, row.checksumErrors);
    }
    TPTrackParseResult r;
    ASSERT_TRUE(parseNMEA(good, r));
    // 0100.0000 is one degree and 00200.0000 two; S and W turn them negative.
    EXPECT_DOUBLE_EQ(+r.points[0].coordinate.latitude, -1.0);
    EXPECT_DOUBLE_EQ(+r.points[0].coordinate.longitude, -2.0);
    EXPECT_LT(+r.points[0].verticalAccuracy, 0.0);  // RMC alone carries no altitude
}

TEST(TPNMEAParse, SizeBound) {
    TPTrackParseResult r;
    std::string error;
    // Blank lines alone would fail for want of a fix, so the message is checked to tell the size
    // refusal from that one.
    std::string huge(kTPTrackMaxBytes + 1, '\n');
    EXPECT_FALSE(parseNMEA(huge, r, &error));
    EXPECT_NE(error.find("larger"), std::string::npos);
}

TEST(TPSamples, GPXAndNMEADescribeTheSameTrack) {
    std::vector<uint8_t> gpxBytes, nmeaBytes;
    std::string error;
    ASSERT_TRUE(TPTrackReadFile(TPTestSamplePath("park-loop.gpx"), gpxBytes, &error)) << error;
    ASSERT_TRUE(TPTrackReadFile(TPTestSamplePath("park-loop.nmea"), nmeaBytes, &error)) << error;
    TPTrackParseResult g, n;
    ASSERT_TRUE(TPGPXParse(gpxBytes.data(), gpxBytes.size(), g, &error)) << error;
    ASSERT_TRUE(TPNMEAParse(nmeaBytes.data(), nmeaBytes.size(), n, &error)) << error;
    // A skipped sentence could drop or change a fix and shift the pairing by index below.
    EXPECT_EQ(n.skipped, 0u);
    // ASSERT, because the loop indexes both vectors with the size of the first.
    ASSERT_EQ(g.points.size(), n.points.size());
    ASSERT_GE(g.points.size(), 40u);
    int transitions = 0;
    bool wasInside = false;
    for (size_t i = 0; i < g.points.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& a = g.points[i];
        const auto& b = n.points[i];
        // Half a metre leaves room for rounding in the two texts; 0.0001 minute of latitude is
        // already about 0.19 m.
        EXPECT_LT(TPCommonGetDistance(true, a.coordinate.latitude, a.coordinate.longitude, b.coordinate.latitude,
                                      b.coordinate.longitude),
                  0.5);
        EXPECT_NEAR(+a.timestamp, +b.timestamp, 1e-6);
        // The README's demo region: 150 m around 48.20450 N, 16.38100 E.
        const bool inside = TPCommonGetDistance(true, a.coordinate.latitude, a.coordinate.longitude, 48.2045, 16.381) <= 150.0;
        // The first point only sets the state, so a track that began inside would not count as an
        // entry.
        if (i > 0 && inside != wasInside) ++transitions;
        wasInside = inside;
    }
    // Ending outside after exactly two changes means that the track also began outside, so the
    // changes are an entry and then an exit.
    EXPECT_FALSE(wasInside);
    EXPECT_EQ(transitions, 2);  // one entry, one exit
}

// The first case fails on opening and must name the path, the second opens onto a directory and
// must get the wording for things that are not regular files.
TEST(TPTrackReadFile, RefusesWhatIsNotARegularFile) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(TPTrackReadFile("/nonexistent/track.gpx", bytes, &error));
    EXPECT_NE(error.find("/nonexistent/track.gpx"), std::string::npos);
    EXPECT_FALSE(TPTrackReadFile("/tmp", bytes, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos);
}

}  // namespace
