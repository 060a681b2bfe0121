/*
 * Feeds small in-memory documents to the tool's GPX reader and checks the points, the refusals and
 * the file kind that come back. The last test goes one layer down and calls the shared time parser
 * directly, with the strict flag set. Documents are passed as pointer and length, so they may
 * contain zero bytes.
 */
#include "Tools/terrapos/TPToolGPX.h"

#include <gtest/gtest.h>

#include "Daemon/Sources/TPTrackTime.h"

namespace {

bool read(const std::string& xml, std::vector<TPToolTrackPoint>& points, std::string* errorOut) {
    return TPToolReadGPX(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), points, errorOut);
}

// Four point elements go in and three come out, because the waypoint is left out. The second track
// point has spaces around its latitude, which must not spoil the number.
TEST(TPToolGPX, TrackAndRoutePointsInDocumentOrder) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" version=\"1.1\">"
        "<wpt lat=\"1\" lon=\"1\"/>"
        "<trk><trkseg>"
        "<trkpt lat=\"48.8584\" lon=\"2.2945\"><ele>35.5</ele><time>2001-01-01T00:00:10Z</time></trkpt>"
        "<trkpt lat=\" -33.5 \" lon=\"+151.25\"><time>2001-01-01T01:00:00+01:00</time></trkpt>"
        "</trkseg></trk>"
        "<rte><rtept lat=\"10\" lon=\"20\"><ele>not a number</ele></rtept></rte>"
        "</gpx>";
    std::vector<TPToolTrackPoint> points;
    std::string error;
    ASSERT_TRUE(read(xml, points, &error)) << error;
    ASSERT_EQ(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points[0].latitude, 48.8584);
    EXPECT_DOUBLE_EQ(points[0].longitude, 2.2945);
    EXPECT_EQ(points[0].elevation, 35.5);
    EXPECT_EQ(points[0].time, 10.0);
    EXPECT_DOUBLE_EQ(points[1].latitude, -33.5);
    EXPECT_EQ(points[1].time, 0.0);  // 01:00 at +01:00 is midnight UTC
    // A missing elevation and an unreadable one, as in the route point, both leave the field
    // unset; neither refuses the point.
    EXPECT_FALSE(points[1].elevation);
    EXPECT_FALSE(points[2].elevation);
    EXPECT_FALSE(points[2].time);
}

TEST(TPToolGPX, RefusedDocuments) {
    struct Row {
        const char* name;
        std::string xml;
        const char* message;
    };
    // The two DOCTYPE rows share the stem "entit", which matches a message that speaks of an
    // entity or of entities. The first declares an internal entity, the second one that refers to
    // a file.
    const Row rows[] = {
        {"not XML", "lat=1 lon=2", "XML"},
        {"not GPX", "<plist><dict/></plist>", "root element is not gpx"},
        {"no points", "<gpx><trk><trkseg/></trk></gpx>", "no track or route points"},
        {"latitude out of range", "<gpx><trk><trkseg><trkpt lat=\"91\" lon=\"0\"/></trkseg></trk></gpx>",
         "valid lat/lon"},
        {"missing longitude", "<gpx><rte><rtept lat=\"1\"/></rte></gpx>", "valid lat/lon"},
        {"entity declared",
         "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY x \"1\">]>"
         "<gpx><rte><rtept lat=\"&x;\" lon=\"1\"/></rte></gpx>",
         "entit"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<gpx><rte><rtept lat=\"1\" lon=\"1\"><name>&x;</name></rtept></rte></gpx>",
         "entit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TPToolTrackPoint> points;
        std::string error;
        EXPECT_FALSE(read(row.xml, points, &error));
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
        // The reader gathers points in a list of its own and hands it over only on success, so a
        // refused document leaves the caller's vector as it was, here empty.
        EXPECT_TRUE(points.empty());
    }
}

TEST(TPToolGPX, FileKindByRootElement) {
    auto kind = [](const std::string& s) {
        return TPToolDetectFileKind(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(kind("<gpx version=\"1.1\"/>"), TPToolFileKind::GPX);
    EXPECT_EQ(kind("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"), TPToolFileKind::Other);
    // The explicit length 10 covers eight letters and digits, the zero byte and the final 0x01;
    // without it the string would stop at the zero.
    EXPECT_EQ(kind(std::string("bplist00\0\x01", 10)), TPToolFileKind::Other);
}

// The tool reads GPX times in the XML Schema form only.
TEST(TPToolGPX, ISO8601Times) {
    struct Row {
        const char* text;
        bool ok;
        double value;
    };
    // A time without a zone counts as UTC. 23:00 at -01:00 is midnight UTC, hence 0. For the leap
    // day, 8459 days of 86400 s plus 43200 s for noon give 730900800. Among the refused forms are
    // 29 February in a common year, hour 24, a point without digits after it and an offset without
    // a colon.
    const Row rows[] = {
        {"2001-01-01T00:00:00Z", true, 0.0},
        {"2001-01-01T00:00:00", true, 0.0},
        {"2001-01-01T00:00:01.25Z", true, 1.25},
        {"2000-12-31T23:00:00-01:00", true, 0.0},
        {"2024-02-29T12:00:00Z", true, 730900800.0},
        {"2023-02-29T12:00:00Z", false, 0},
        {"2001-13-01T00:00:00Z", false, 0},
        {"2001-01-01T24:00:00Z", false, 0},
        {"2001-01-01T00:00:00.Z", false, 0},
        {"2001-01-01T00:00:00+0100", false, 0},
        {"2001-01-01", false, 0},
        {"yesterday", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // No accepted row expects -1, so a parser that reports success without storing a value is
        // caught.
        double v = -1;
        EXPECT_EQ(TPTrackParseISO8601(row.text, v, true), row.ok);
        if (row.ok) {
            EXPECT_DOUBLE_EQ(v, row.value);
        }
    }
}

}  // namespace
