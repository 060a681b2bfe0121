// TPGpsdSource against a real gpsd: the test starts gpsd on a loopback port
// with its control socket in a private directory, and serves it the sample
// NMEA log over a loopback TCP connection (gpsd reads "tcp://" sources).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gps.h>

#include "Daemon/Sources/TPGpsdSource.h"
#include "Daemon/Sources/TPReplaySource.h"
#include "Testing/TPSourcesTestSupport.h"
#include "Daemon/Sources/TPTrack.h"
#include "System/Time/TPClock.h"
#include "Testing/TPGpsdTestSupport.h"

namespace {

constexpr const char* kGpsd = kTPTestGpsdPath;

// Splits the log into chunks that each begin at a $GPRMC line, which the test server is given as
// its units. Lines ahead of the first RMC form a chunk of their own, so joining the chunks gives
// back the whole log.
std::vector<std::string> epochsOf(const std::string& log) {
    std::vector<std::string> epochs;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // Keeps the newline with its line; a last line without one runs to the end of the log.
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(pos, end - pos);
        if (line.rfind("$GPRMC", 0) == 0 || epochs.empty()) epochs.emplace_back();
        epochs.back() += line;
        pos = end;
    }
    return epochs;
}

// Gives each test a private directory for gpsd's control socket and the sample log as text. Tests
// are skipped, not failed, on a machine without gpsd.
class TPGpsdSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kGpsd, X_OK) != 0) GTEST_SKIP() << kGpsd << " is not installed";
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/tp-gpsd-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(TPTrackReadFile(TPTestSamplePath("park-loop.nmea"), bytes, &error)) << error;
        log_.assign(bytes.begin(), bytes.end());
    }
    void TearDown() override {
        // TearDown also runs after a skip, when no directory was created and dir_ is still empty.
        if (!dir_.empty()) {
            ::unlink((dir_ + "/control").c_str());
            ::rmdir(dir_.c_str());
        }
    }
    std::string dir_;
    std::string log_;
};

// The coordinates the replay source delivers for the same log.
std::vector<TPClientLocation> replayed() {
    TPReplayOptions options;
    // Shrinks the recorded intervals to almost nothing, so the whole log is replayed within the
    // wait below.
    options.speedFactor = 1e6;
    TPNMEAReplaySource source(TPTestSamplePath("park-loop.nmea"), options);
    TPSourceCollector collector;
    EXPECT_TRUE(source.start(TPDispatchQueue::create("test.gpsd.replay"), collector.handlers()));
    // Has to come before stop(), which drops fixes still waiting on the queue.
    EXPECT_TRUE(collector.waitFor(20, [&] { return collector.finishedLocked(); }));
    source.stop();
    return collector.fixes();
}

// Index of the replayed fix with the same coordinate, or -1.
int match(const std::vector<TPClientLocation>& reference, const TPClientLocation& fix) {
    // Rounding to nine decimals moves a value by at most 0.5e-9 degrees, well inside the 2e-9
    // tolerance. The first match wins.
    for (size_t i = 0; i < reference.size(); ++i) {
        // gpsd writes nine decimals of a degree.
        if (std::fabs(reference[i].coordinate.latitude - fix.coordinate.latitude) < 2e-9 &&
            std::fabs(reference[i].coordinate.longitude - fix.coordinate.longitude) < 2e-9)
            return static_cast<int>(i);
    }
    return -1;
}

// Compares what arrives through gpsd with the same log read directly, then kills gpsd and starts
// another on the same port. The source has to report the loss, reconnect by itself and go on
// delivering matching fixes.
TEST_F(TPGpsdSourceTest, DeliversGpsdFixesAndReconnectsAfterRestart) {
    const std::vector<TPClientLocation> reference = replayed();
    ASSERT_EQ(reference.size(), 41u);
    std::vector<TPClientLocation> parsed;
    {
        TPTrackParseResult r;
        ASSERT_TRUE(TPNMEAParse(reinterpret_cast<const uint8_t*>(log_.data()), log_.size(), r, nullptr));
        parsed = r.points;  // recorded times, for the gpsd timestamps
    }

    TPTestNMEAServer server(epochsOf(log_), std::chrono::milliseconds(20));
    ASSERT_TRUE(server.ok());
    // Chosen once and used for both gpsd instances, because the source keeps the host and port it
    // was built with.
    const uint16_t port = TPTestFreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string control = dir_ + "/control";
    auto gpsd = std::make_unique<TPTestGpsd>(port, control, "tcp://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(gpsd->ready());

    TPGpsdOptions options;
    options.host = "127.0.0.1";
    options.port = std::to_string(port);
    // Short waits, so that reconnecting takes a fraction of a second and not the default of up to
    // 30.
    options.initialBackoff = 0.05;
    options.maxBackoff = 0.2;
    TPGpsdSource source(options);
    TPSourceCollector collector;
    auto queue = TPDispatchQueue::create("test.gpsd");
    ASSERT_TRUE(source.start(queue, collector.handlers()));
    ASSERT_TRUE(collector.waitForFixes(10, 30)) << "no fixes from gpsd";

    // A failed ASSERT inside the lambda leaves the lambda, not the test. The unary plus copies
    // each field to a temporary, as members of the packed record cannot be bound to the references
    // the macros take.
    auto check = [&](const std::vector<TPClientLocation>& fixes) {
        for (const auto& f : fixes) {
            const int i = match(reference, f);
            ASSERT_GE(i, 0) << +f.coordinate.latitude << "," << +f.coordinate.longitude;
            EXPECT_EQ(+f.type, kTPLocationSourceTypeGNSS);
            // The parsed log supplies the expected time, and the replay supplies altitude, speed
            // and course; the index is shared, so both lists must hold the same fixes in the same
            // order.
            EXPECT_NEAR(+f.timestamp, +parsed[static_cast<size_t>(i)].timestamp, 1e-3);
            EXPECT_GT(+f.horizontalAccuracy, 0.0);
            EXPECT_NEAR(+f.altitude, +reference[static_cast<size_t>(i)].altitude, 1e-3);
            EXPECT_GT(+f.verticalAccuracy, 0.0);
            EXPECT_NEAR(+f.speed, +reference[static_cast<size_t>(i)].speed, 0.01);
            EXPECT_NEAR(+f.course, +reference[static_cast<size_t>(i)].course, 0.01);
        }
    };
    auto first = collector.fixes();
    check(first);
    // gpsd may send several reports for one cycle; neighbouring fixes with equal times would mean
    // a repeat got through.
    for (size_t i = 1; i < first.size(); ++i) EXPECT_NE(+first[i].timestamp, +first[i - 1].timestamp);  // no repeats

    gpsd->kill();
    ASSERT_TRUE(collector.waitForError(TPLocationSourceError::SourceLost, 1, 10));
    // Counted after the loss was seen. Fixes and errors go through one serial queue in order, so
    // every fix of the first connection is already included and later ones belong to a new
    // connection.
    const size_t before = collector.fixes().size();
    gpsd = std::make_unique<TPTestGpsd>(port, control, "tcp://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(gpsd->ready());
    ASSERT_TRUE(collector.waitForFixes(before + 5, 30)) << "no fixes after gpsd restarted";
    // One connection to each gpsd is the minimum; a restart may take more than one.
    EXPECT_GE(source.connectionCount(), 2u);
    auto all = collector.fixes();
    check(std::vector<TPClientLocation>(all.begin() + static_cast<long>(before), all.end()));
    source.stop();
    gpsd->kill();
}

// Starts the source while nothing listens on the port, waits for the error, and only then starts
// gpsd. Fixes must follow without another start().
TEST_F(TPGpsdSourceTest, ReportsNoSourceAndConnectsOnceGpsdStarts) {
    TPTestNMEAServer server(epochsOf(log_), std::chrono::milliseconds(20));
    ASSERT_TRUE(server.ok());
    const uint16_t port = TPTestFreeLoopbackPort();
    TPGpsdOptions options;
    options.port = std::to_string(port);
    options.initialBackoff = 0.05;
    options.maxBackoff = 0.1;
    TPGpsdSource source(options);
    TPSourceCollector collector;
    ASSERT_TRUE(source.start(TPDispatchQueue::create("test.gpsd.late"), collector.handlers()));
    ASSERT_TRUE(collector.waitForError(TPLocationSourceError::NoSource, 1, 10));
    TPTestGpsd gpsd(port, dir_ + "/control", "tcp://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(gpsd.ready());
    EXPECT_TRUE(collector.waitForFixes(3, 30));
    // Called from outside the delivery queue, so it waits for a running handler and the error
    // count below can no longer change.
    source.stop();
    EXPECT_EQ(collector.errors().size(), 1u);  // "no source" once, not per attempt
}

// Checks the conversion alone, without a gpsd: first a minimal 2D report that must be accepted,
// then variants that must each be refused.
TEST(TPGpsdRecord, RejectsUnusableReports) {
    TPGpsdOptions options;
    gps_data_t data;
    std::memset(&data, 0, sizeof data);
    data.set = LATLON_SET | TIME_SET;
    data.fix.mode = MODE_2D;
    data.fix.latitude = 48.2;
    data.fix.longitude = 16.3;
    // Set to NaN one by one because the zeros left by memset would count as reported: speed 0 and
    // track 0 are valid values.
    data.fix.eph = NAN;
    data.fix.epx = NAN;
    data.fix.epy = NAN;
    data.fix.altMSL = NAN;
    data.fix.altHAE = NAN;
    data.fix.speed = NAN;
    data.fix.track = NAN;
    // 100 seconds past 2001-01-01, so the record must carry 100 and not the 5.0 passed as `now`.
    data.fix.time.tv_sec = 978307200 + 100;
    TPClientLocation r;
    ASSERT_TRUE(TPGpsdRecordFromData(data, options, 5.0, r));
    EXPECT_EQ(+r.horizontalAccuracy, options.defaultHorizontalAccuracy);
    // Negative values are what the invalid template holds, which shows that these fields were left
    // alone.
    EXPECT_LT(+r.verticalAccuracy, 0.0);
    EXPECT_LT(+r.speed, 0.0);
    EXPECT_LT(+r.course, 0.0);
    EXPECT_DOUBLE_EQ(+r.timestamp, 100.0);

    struct Row {
        const char* name;
        double lat, lon;
        int mode;
        bool latlonSet;
    } rows[] = {
        {"no fix", 48.2, 16.3, MODE_NO_FIX, true}, {"not set", 48.2, 16.3, MODE_2D, false},
        {"nan", NAN, 16.3, MODE_3D, true},         {"latitude", 95, 16.3, MODE_3D, true},
        {"longitude", 48, -200, MODE_3D, true},    {"infinite", 48, INFINITY, MODE_3D, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the accepted report, so the refusal comes from the fields it
        // replaces.
        gps_data_t d = data;
        d.fix.latitude = row.lat;
        d.fix.longitude = row.lon;
        d.fix.mode = row.mode;
        d.set = row.latlonSet ? LATLON_SET : 0;
        EXPECT_FALSE(TPGpsdRecordFromData(d, options, 0, r));
    }
}

}  // namespace
