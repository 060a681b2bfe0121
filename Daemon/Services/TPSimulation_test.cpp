/*
 * Tests the simulation path from the client library to the service, and the scenario file format
 * by itself. SimulationTest runs the service behind a port server and checks three things: the raw
 * bytes as they arrived, the state the service kept and the log lines that were captured. Most
 * messages are one-way, so a test has to flush before it reads the recorded messages or the state.
 * The SimulationScenario tests call the parser, the writer and the file reader directly, without a
 * port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include "Daemon/Services/TPSimulationScenario.h"
#include "Daemon/Services/TPSimulationService.h"
#include "Testing/TPSimulationTestSupport.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPSimulationManager.h"
#include "MiG/TPMigCodec.h"
#include "System/Log/TPSystemLogCapture.h"
#include "System/Time/TPClock.h"

namespace {

// One message as it arrived. `region` is filled only when the message carries exactly one region,
// and replyRight tells whether the sender asked for an answer.
struct Recorded {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> region;
    bool replyRight = false;
};

// Copies the field out instead of casting the pointer, which avoids alignment and aliasing
// trouble. There is no bounds check: offset plus the size of T must lie within the buffer.
template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Accuracy, timestamp, type and lifespan hold values that the manager sends on unchanged. A test
// that wants them filled in sets them to 0 first.
TPClientLocation record(double lat, double lon) {
    TPClientLocation r{};
    r.coordinate = {lat, lon};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed members
    r.horizontalAccuracy = 10;
    r.verticalAccuracy = -1;
    r.speed = -1;
    r.speedAccuracy = -1;
    r.course = -1;
    r.courseAccuracy = -1;
    r.timestamp = 700000000;
    r.lifespan = 30;
    r.type = 4;
    r.floor = 2147483647;
    return r;
}

// The simulation service on a port server, recording every raw message
// before the service applies it.
class SimulationTest : public TPServicesTestFixture {
protected:
    // The queue and the service must exist before start(), which gives both to the port server.
    void SetUp() override {
        TPServicesTestFixture::SetUp();
        queue_ = TPDispatchQueue::create("sim.test.service");
        service_ = TPSimulationService::create();
        start();
    }
    void TearDown() override {
        // The server goes first, because its handler uses this fixture and the service.
        server_.reset();
        service_.reset();
        queue_.reset();
        TPServicesTestFixture::TearDown();
    }
    // Separate from SetUp so that a test can drop the server and bring it back with the same
    // service and queue.
    void start() {
        // The handler holds its own reference by value, so the service lives as long as the server
        // that calls it.
        auto service = service_;
        server_ = TPPortServer::create(kTPMigSimulationServiceName, true, queue_,
                                       [this, service](TPPortReceived& received) {
                                           Recorded r;
                                           // Bytes and region are copied before handleReceived
                                           // runs, because that call clears the regions of the
                                           // message.
                                           r.bytes = received.message.bytes;
                                           r.replyRight = received.expectsReply();
                                           if (received.message.regions.size() == 1)
                                               TPPortRegion::read(received.message.regions[0].get(),
                                                                  kTPPortMaxRegionSize, r.region);
                                           {
                                               // The lock covers only the append and is released
                                               // before the service works. The entry is stored
                                               // before a flush can be answered, so a list read
                                               // after flush() contains that flush as well.
                                               std::lock_guard<std::mutex> lock(mutex_);
                                               recorded_.push_back(std::move(r));
                                           }
                                           service->handleReceived(received);
                                       });
        ASSERT_NE(server_, nullptr);
    }
    std::vector<Recorded> recorded() {
        // Returns a copy under the lock, since the handler may append from the queue while a test
        // is reading.
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }
    std::vector<int32_t> ids() {
        std::vector<int32_t> out;
        // The message id sits at offset 20, the last four bytes of the 24-byte header.
        for (const auto& r : recorded()) out.push_back(at<int32_t>(r.bytes, 20));
        return out;
    }

    std::shared_ptr<TPDispatchQueue> queue_;
    std::shared_ptr<TPSimulationService> service_;
    std::unique_ptr<TPPortServer> server_;
    std::mutex mutex_;
    std::vector<Recorded> recorded_;
};

// Calls the manager once for each routine, in the order of the routine ids. The received ids must
// then run from the first to the last without a gap, and each message is checked against the
// layout of its argument kind.
TEST_F(SimulationTest, EveryMessageArrivesInOrderWithItsLayout) {
    // selectScenario("Drive") is expected to send this very path, which is compared with the text
    // in the message further down.
    std::string scenario = scenarioDir() + "/Drive.plist";
    std::vector<uint8_t> file;
    ASSERT_TRUE(TPSimulationScenarioWrite({record(1, 2), record(3, 4)}, TPPropertyListFormat::XML, file, nullptr));
    writeFile(scenario, std::string(file.begin(), file.end()));

    auto m = TPSimulationManager::init();
    m->selectScenario("Drive");
    m->setLocationDeliveryBehavior(1);
    m->setLocationDistance(12.5);
    m->setLocationInterval(0.25);
    m->setLocationSpeed(3.75);
    m->setLocationRepeatBehavior(7);
    m->clearSimulatedLocations();
    m->appendSimulatedLocation(TPLocation::initWithClientLocation(record(5, 6)));
    m->startLocationSimulation();
    m->stopLocationSimulation();
    m->clearSimulatedCells();
    TPDictionaryRef cell = TPDictionary::create();
    cell->set("mcc", TPNumber::createInt32(262));
    m->setSimulatedCell(cell);
    m->startCellSimulation();
    m->stopCellSimulation();
    // Wider than 8 bits: 0x1ff must travel as 0xff, and the 0x102 given as the Wi-Fi power below
    // as 0x02.
    m->setSimulatedCellRegistrationStatus(0x1ff);
    TPDictionaryRef ap = TPDictionary::create();
    ap->set(TPSimulationWifiAccessPointMacAddress, TPStr("00:11:22:33:44:55"));
    ap->set(TPSimulationWifiAccessPointRssi, TPNumber::createInt32(-60));
    m->setWifiScanResults(TPArray::create({ap}));
    m->startWifiSimulation();
    m->stopWifiSimulation();
    m->setSimulatedWifiPower(0x102);
    m->flush();

    std::vector<int32_t> expected;
    // The expected list comes from the id range, so a routine added at its end also needs a call
    // above, in the right place.
    for (int32_t id = kTPSimFirstRoutine; id <= kTPSimLastRoutine; ++id) expected.push_back(id);
    ASSERT_EQ(ids(), expected);

    for (const Recorded& r : recorded()) {
        const int32_t id = at<int32_t>(r.bytes, 20);
        SCOPED_TRACE(id);
        TPMigSimArg kind;
        // The argument kind decides which size and layout the message must have.
        ASSERT_TRUE(TPMigSimArgumentOf(id, kind));
        const uint32_t bits = at<uint32_t>(r.bytes, 0);
        // The size field at offset 4 must match the number of bytes that really arrived.
        EXPECT_EQ(at<uint32_t>(r.bytes, 4), r.bytes.size());
        // Flush is the one routine that asks for a reply.
        EXPECT_EQ(r.replyRight, id == kTPSimFlush);
        switch (kind) {
            case TPMigSimArg::None:
                EXPECT_EQ(r.bytes.size(), 24u);
                // 0x1513 has the same low byte as the other messages, 0x13 or 19. Only flush has
                // bits set in the byte above it.
                EXPECT_EQ(bits, id == kTPSimFlush ? 0x1513u : 19u);
                break;
            // 24 bytes of header, 8 of NDR record and a 4-byte value at offset 32 make 36. A
            // double takes 8 bytes in the same place, which makes 40.
            case TPMigSimArg::Int32: EXPECT_EQ(r.bytes.size(), 36u); EXPECT_EQ(bits, 19u); break;
            case TPMigSimArg::Double: EXPECT_EQ(r.bytes.size(), 40u); EXPECT_EQ(bits, 19u); break;
            case TPMigSimArg::CString: {
                EXPECT_EQ(bits, 19u);
                // The count at offset 36 includes the terminating zero, and the text from offset
                // 40 on is padded to a multiple of 4. A path of 10 characters gives a count of 11
                // and a message of 40 + 12 = 52 bytes.
                uint32_t count = at<uint32_t>(r.bytes, 36);
                EXPECT_EQ(count, scenario.size() + 1);
                EXPECT_EQ(r.bytes.size(), 40u + TPMigRound4(count));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data() + 40)), scenario);
                break;
            }
            case TPMigSimArg::Data:
                // Among these messages only those that carry a region have the top bit set.
                EXPECT_EQ(bits, 0x80000000u | 19u);
                // 24 bytes of header, 4 of descriptor count, a 16-byte descriptor from 28 to 43,
                // the NDR record at 44 and a 4-byte length at 52 add up to 56.
                EXPECT_EQ(r.bytes.size(), 56u);
                EXPECT_EQ(at<uint32_t>(r.bytes, 24), 1u);                // descriptor count
                EXPECT_EQ(r.bytes[28 + 11], kTPMigOOLDescriptorType);    // descriptor type
                // The length is stated twice, in the descriptor at offset 40 and again at offset
                // 52. Both must equal the size of the region that was read.
                EXPECT_EQ(at<uint32_t>(r.bytes, 28 + 12), r.region.size());
                EXPECT_EQ(at<uint32_t>(r.bytes, 52), r.region.size());
                EXPECT_EQ(std::memcmp(r.bytes.data() + 44, &kTPMigNDRRecord, 8), 0);
                break;
        }
        // The kinds with an inline argument have the NDR record right after the header. Data
        // messages have it at offset 44, which their case has checked, and messages without an
        // argument have none.
        if (kind == TPMigSimArg::Int32 || kind == TPMigSimArg::Double || kind == TPMigSimArg::CString) {
            EXPECT_EQ(std::memcmp(r.bytes.data() + 24, &kTPMigNDRRecord, 8), 0);
        }
    }
    auto rec = recorded();
    // The indices follow the order of the calls: 1 is the delivery behavior, 5 the repeat
    // behavior, 14 the registration status and 18 the Wi-Fi power. The values start at offset 32.
    EXPECT_EQ(at<int32_t>(rec[1].bytes, 32), 1);
    EXPECT_EQ(at<double>(rec[2].bytes, 32), 12.5);
    EXPECT_EQ(at<double>(rec[3].bytes, 32), 0.25);
    EXPECT_EQ(at<double>(rec[4].bytes, 32), 3.75);
    EXPECT_EQ(at<int32_t>(rec[5].bytes, 32), 7);
    EXPECT_EQ(at<int32_t>(rec[14].bytes, 32), 0xff);  // low 8 bits
    EXPECT_EQ(at<int32_t>(rec[18].bytes, 32), 0x02);

    // Flush returned: the service has applied everything.
    TPSimulationState s = service_->state();
    EXPECT_EQ(s.scenarioPath, scenario);
    EXPECT_EQ(s.locationDeliveryBehavior, 1);
    EXPECT_EQ(s.locationDistance, 12.5);
    EXPECT_EQ(s.locationInterval, 0.25);
    EXPECT_EQ(s.locationSpeed, 3.75);
    EXPECT_EQ(s.locationRepeatBehavior, 7);
    ASSERT_EQ(s.locations.size(), 1u);  // the scenario's two, cleared, then one appended
    // The unary plus makes a copy of the value. The record is packed, and the macro would
    // otherwise bind a reference to one of its members.
    EXPECT_EQ(+s.locations[0].coordinate.latitude, 5);
    EXPECT_FALSE(s.locationSimulationRunning);
    ASSERT_EQ(s.cells.size(), 1u);
    auto cells = TPCast<TPDictionary>(s.cells[0]);
    // setSimulatedCell wraps the cell: what arrives is a dictionary with one entry, whose value is
    // the cell and whose key is a time written as text.
    ASSERT_TRUE(cells && cells->count() == 1);
    EXPECT_TRUE(TPEqual(cells->entries()[0].second, cell));
    double key = std::strtod(cells->entries()[0].first.c_str(), nullptr);
    // The key must be close to the current absolute time; the 60 seconds leave room for a slow
    // run.
    EXPECT_NEAR(key, TPAbsoluteTimeGetCurrent(), 60);
    EXPECT_EQ(s.cellRegistrationStatus, 0xff);
    ASSERT_EQ(s.wifiScanResults.size(), 1u);
    EXPECT_TRUE(TPEqual(s.wifiScanResults[0], TPArray::create({ap})));
    EXPECT_EQ(s.wifiPower, 2);
    // The flush counts too: handle() raises the counter for it although it changes nothing else in
    // the state.
    EXPECT_EQ(service_->messageCount(), 20u);
}

// The manager fills in missing values before it sends a location: accuracy 0 becomes 5, type 0
// becomes 1, lifespan 0 becomes -1 and a timestamp of 0 becomes the current time.
TEST_F(SimulationTest, AppendCompletesTheRecordAndRefusesOtherObjects) {
    TPSystemLogCapture log;
    auto m = TPSimulationManager::init();
    TPClientLocation bare = record(10, 20);
    bare.horizontalAccuracy = 0;
    bare.timestamp = 0;
    bare.type = 0;
    bare.lifespan = 0;
    TPClientLocation nan = record(11, 21);
    nan.horizontalAccuracy = NAN;
    // A negative timestamp is replaced like a zero one, while the two NaN values must come through
    // untouched.
    nan.timestamp = -5;
    nan.lifespan = NAN;
    const TPClientLocation given = record(12, 22);
    // The filled-in time is not known exactly, so it is bounded by one reading before the sends
    // and one after the flush.
    const double before = TPAbsoluteTimeGetCurrent();
    m->appendSimulatedLocation(TPLocation::initWithClientLocation(bare));
    m->appendSimulatedLocation(TPLocation::initWithClientLocation(nan));
    m->appendSimulatedLocation(TPLocation::initWithClientLocation(given));
    // Neither the string nor the null may be sent, and the two calls together log the message
    // exactly once.
    m->appendSimulatedLocation(TPStr("not a location"));
    m->appendSimulatedLocation(nullptr);
    m->flush();
    const double after = TPAbsoluteTimeGetCurrent();

    EXPECT_EQ(log.count("TPSimulation: Object passed to appendSimulatedLocation is not a TPLocation!"), 1u);
    EXPECT_EQ(ids(), (std::vector<int32_t>{kTPSimAppendLocations, kTPSimAppendLocations, kTPSimAppendLocations,
                                           kTPSimFlush}));
    auto s = service_->state().locations;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(+s[0].horizontalAccuracy, 5.0);
    EXPECT_EQ(+s[0].type, 1);
    EXPECT_EQ(+s[0].lifespan, -1.0);
    EXPECT_GE(+s[0].timestamp, before);
    EXPECT_LE(+s[0].timestamp, after);
    EXPECT_TRUE(std::isnan(s[1].horizontalAccuracy));  // NaN is left as it is
    EXPECT_TRUE(std::isnan(s[1].lifespan));
    EXPECT_GE(+s[1].timestamp, before);
    // A record that is already complete must keep the values it was given.
    EXPECT_EQ(+s[2].horizontalAccuracy, +given.horizontalAccuracy);
    EXPECT_EQ(+s[2].type, +given.type);
    EXPECT_EQ(+s[2].timestamp, +given.timestamp);
    EXPECT_EQ(+s[2].lifespan, +given.lifespan);
    EXPECT_EQ(+s[2].coordinate.latitude, 12);
}

TEST_F(SimulationTest, FlushReturnsOnlyAfterEverythingBeforeItWasApplied) {
    // A slow service: each applied location takes a while.
    service_->setObserver([](const TPMigSimRequest& r, const TPSimulationState&) {
        if (r.id == kTPSimAppendLocations) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    auto m = TPSimulationManager::init();
    // The observer sleeps 30 ms inside each handle() call, so eight locations keep the service
    // busy for at least 240 ms. A flush that did not wait would return while part of the list is
    // still missing.
    for (int i = 0; i < 8; ++i) m->appendSimulatedLocation(TPLocation::initWithClientLocation(record(i, i)));
    m->startLocationSimulation();
    m->flush();
    TPSimulationState s = service_->state();
    ASSERT_EQ(s.locations.size(), 8u);
    // Location i has latitude i, so this also shows that the order of sending was kept.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(+s.locations[i].coordinate.latitude, i);
    EXPECT_TRUE(s.locationSimulationRunning);
}

// A track appended one location per message: each change hands the observer
// what was added, not the whole list again, so the cost stays linear.
TEST_F(SimulationTest, ObserverSeesOnlyWhatEachMessageAdded) {
    // The observer runs on the service's queue while the list is read on the test's thread. It
    // holds references to these two locals, so no append may still be on its way when the test
    // returns; the flush below sees to that.
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> seen;  // (locations handed over, whole count)
    service_->setObserver([&](const TPMigSimRequest& r, const TPSimulationState& state) {
        if (r.id != kTPSimAppendLocations) return;
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(state.locations.size(), state.locationCount);
    });
    auto m = TPSimulationManager::init();
    constexpr size_t kPoints = 200;
    // i % 80 keeps the latitude within its valid range for all 200 points.
    for (size_t i = 0; i < kPoints; ++i)
        m->appendSimulatedLocation(TPLocation::initWithClientLocation(record(double(i % 80), 1)));
    m->flush();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
        // Handing over the whole list would make the first number grow with i. It stays 1, while
        // the count runs from 1 to 200.
        EXPECT_EQ(seen[i].first, 1u);
        EXPECT_EQ(seen[i].second, i + 1);
    }
    EXPECT_EQ(service_->state().locations.size(), kPoints);
}

TEST_F(SimulationTest, UnrecognizedDeliveryBehaviorIsStoredButZeroIsSent) {
    TPSystemLogCapture log;
    auto m = TPSimulationManager::init();
    // Before anything is set, the manager reports the same values that a new TPSimulationState
    // starts with.
    EXPECT_EQ(m->locationDeliveryBehavior(), 0);
    EXPECT_EQ(m->locationDistance(), -1.0);
    EXPECT_EQ(m->locationInterval(), -1.0);
    EXPECT_EQ(m->locationSpeed(), -1.0);
    EXPECT_EQ(m->locationRepeatBehavior(), 0);
    m->setLocationDeliveryBehavior(1);
    // The manager keeps the 5 but sends 0. The second message must therefore carry 0, and the
    // service must end at 0 and not at the 1 sent before.
    m->setLocationDeliveryBehavior(5);
    m->flush();
    EXPECT_EQ(m->locationDeliveryBehavior(), 5);
    EXPECT_EQ(log.count("TPSimulation: Unrecognized location delivery behavior!"), 1u);
    auto rec = recorded();
    // Two setter calls and the flush.
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(at<int32_t>(rec[1].bytes, 32), 0);
    EXPECT_EQ(service_->state().locationDeliveryBehavior, 0);
}

TEST_F(SimulationTest, ScenarioNamesThatCouldChooseAnotherFileAreRefused) {
    // These files exist, so their names must be refused for where they lead and not because
    // nothing is there.
    writeFile(dir_ + "/outside.plist", "<plist/>");
    writeFile(dir_ + "/x.plist", "<plist/>");
    std::filesystem::create_directories(scenarioDir() + "/a");
    writeFile(scenarioDir() + "/a/b.plist", "<plist/>");
    // The link lies inside the scenario directory and has a plain name, so a check of the name
    // alone would accept it. It has to be refused because its target is outside.
    ASSERT_EQ(symlink((dir_ + "/outside.plist").c_str(), (scenarioDir() + "/Escape.plist").c_str()), 0);
    const char* names[] = {"../x", "a/b", "/etc/passwd", "Escape", "..", "", "../../outside"};
    auto m = TPSimulationManager::init();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A new capture for each name, so that the count starts from zero every time.
        TPSystemLogCapture log;
        m->selectScenario(name);
        EXPECT_EQ(log.count("Selected location simulation scenario is not a file URL"), 1u);
    }
    m->flush();
    // Only the flush arrived, so none of the names led to a load message.
    EXPECT_EQ(ids(), std::vector<int32_t>{kTPSimFlush});
}

TEST_F(SimulationTest, AvailableScenariosAndSelectingOne) {
    auto m = TPSimulationManager::init();
    EXPECT_EQ(TPSimulationManager::scenariosPath(), scenarioDir());
    // Empty files are enough, since listing the scenarios works by file name and does not need
    // valid contents.
    writeFile(scenarioDir() + "/Drive.plist", "");
    writeFile(scenarioDir() + "/Walk.plist", "");
    TPArrayRef names = m->availableScenarios();
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    for (const auto& n : names->items()) got.push_back(TPCast<TPString>(n)->str());
    // The test does not rely on the order of the listing, so the names are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Drive", "Walk"}));
    EXPECT_EQ(m->localizedNameForScenario("Walk"), "Walk");

    // A name with spaces travels as its plain path.
    writeFile(scenarioDir() + "/City Loop.plist", "");
    m->selectScenario("City Loop");
    // The service will refuse the empty file when it parses it. What matters here is the path in
    // the message, which was recorded before that.
    m->flush();
    auto rec = recorded();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec[0].bytes.data() + 40)), scenarioDir() + "/City Loop.plist");

    std::filesystem::remove_all(scenarioDir());
    TPSystemLogCapture log;
    // With the directory gone the result is null, not an empty array, and one line is logged.
    EXPECT_EQ(m->availableScenarios(), nullptr);
    EXPECT_EQ(log.count("Couldn't get list of location simulation scenarios"), 1u);
}

// Each row fails at one of the checks made before sending, and the message shows which one stopped
// it.
TEST_F(SimulationTest, LoadScenarioFromURLChecksInOrder) {
    writeFile(dir_ + "/notes.txt", "x");
    writeFile(dir_ + "/ok.plist", "x");
    // An existing file whose path needs more than 1023 bytes.
    std::string deep = dir_;
    // Each round adds a slash and 200 characters, a name short enough for common file systems. The
    // loop ends at 1030 or more, so the path is over the 1023-byte limit even before the file name
    // is added.
    while (deep.size() < 1030) {
        deep += "/" + std::string(200, 'd');
        std::filesystem::create_directories(deep);
    }
    writeFile(deep + "/long.plist", "x");
    struct Row {
        std::string url;
        const char* message;
    } rows[] = {
        {"http://example.com/ok.plist", "Selected location simulation scenario is not a file URL"},
        {"ok.plist", "Selected location simulation scenario is not a file URL"},
        {"file://otherhost" + dir_ + "/ok.plist", "Selected location simulation scenario is not a file URL"},
        {"file://" + dir_ + "/missing.plist", "Selected location simulation scenario does not exist"},
        {"file://" + dir_ + "/notes.txt", "Selected location simulation scenario is not a property list"},
        {"file://" + deep + "/long.plist", "Path to location simulation scenario is too long"},
    };
    auto m = TPSimulationManager::init();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        TPSystemLogCapture log;
        m->loadScenarioFromURL(row.url);
        EXPECT_EQ(log.count(row.message), 1u);
        // Exactly one record in all: a URL that fails one check must not go on to the next and log
        // again.
        EXPECT_EQ(log.records().size(), 1u);
    }
    // An upper-case scheme, the host localhost and an escaped character are all accepted; %2E must
    // arrive as the dot in ok.plist.
    m->loadScenarioFromURL("FILE://localhost" + dir_ + "/ok%2Eplist");
    m->flush();
    auto rec = recorded();
    // The accepted URL and the flush; the refused rows have sent nothing.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec[0].bytes.data() + 40)), dir_ + "/ok.plist");
    // The file is no scenario: the service refuses it and keeps its state.
    EXPECT_EQ(service_->state().scenarioPath, "");
}

// Sends without a server must fail with the log line of their own routine, and must work again
// once the service is back.
TEST_F(SimulationTest, WithoutTheServiceEverySendFailsWithItsMessage) {
    server_.reset();
    // The cached port is cleared together with the server, so the sends below start without one.
    TPSimulationServicePortCacheClear();
    TPSystemLogCapture log;
    auto m = TPSimulationManager::init();
    m->setLocationSpeed(2);
    m->startLocationSimulation();
    m->setSimulatedWifiPower(1);
    m->flush();
    EXPECT_EQ(m->locationSpeed(), 2);  // stored even though the send failed
    EXPECT_EQ(log.count("TPSimulation: Couldn't set location travelling speed!"), 1u);
    EXPECT_EQ(log.count("TPSimulation: Couldn't start location simulation!"), 1u);
    EXPECT_EQ(log.count("TPSimulation: Couldn't set Wifi power!"), 1u);
    EXPECT_EQ(log.count("TPSimulation: Couldn't flush!"), 1u);
    // The service comes back: the dead cached right is replaced.
    start();
    // The test does not clear the cache this time; the manager has to reach the new server by
    // itself.
    m->startLocationSimulation();
    m->flush();
    EXPECT_TRUE(service_->state().locationSimulationRunning);
}

TEST_F(SimulationTest, UnarchivableObjectsAreReportedNotSent) {
    TPSystemLogCapture log;
    auto m = TPSimulationManager::init();
    m->setSimulatedCell(TPSimulationManager::init());  // no archive form
    m->setWifiScanResults(TPSimulationManager::init());
    // A null is not sent either. Together with the calls above, each kind of object logs its
    // message only once.
    m->setSimulatedCell(nullptr);
    m->setWifiScanResults(nullptr);
    m->flush();
    EXPECT_EQ(log.count("TPSimulation: Couldn't serialize simulated cells to append!"), 1u);
    EXPECT_EQ(log.count("TPSimulation: Couldn't serialize simulated Wifi scan results to append!"), 1u);
    EXPECT_EQ(ids(), std::vector<int32_t>{kTPSimFlush});
}

// Sends broken messages directly to the port, past the manager, and checks that each is refused,
// that the state stays as it was and that a good message sent after them is still applied.
TEST_F(SimulationTest, ServiceRefusesMalformedMessagesAndKeepsServing) {
    auto port = TPGetSimulationServicePort();
    ASSERT_NE(port, nullptr);
    // Writes the true size at offset 4, so a message is refused for the defect under test and not
    // for a wrong size field.
    auto raw = [](std::vector<uint8_t> bytes) {
        TPPortMessage m;
        m.bytes = std::move(bytes);
        uint32_t size = static_cast<uint32_t>(m.bytes.size());
        std::memcpy(m.bytes.data() + 4, &size, 4);
        return m;
    };
    // A bare 24-byte header with the bits at offset 0 and the id at offset 20. The rest stays
    // zero, and raw() adds the size.
    auto headerOnly = [](int32_t id, uint32_t bits) {
        std::vector<uint8_t> b(24, 0);
        std::memcpy(b.data(), &bits, 4);
        std::memcpy(b.data() + 20, &id, 4);
        return b;
    };
    // An int32 routine without its argument, a start with trailing bytes, an
    // unknown id, a string without its terminator.
    std::vector<uint8_t> shortInt = headerOnly(kTPSimSetWifiPower, 19);
    std::vector<uint8_t> longStart = headerOnly(kTPSimStartWifiSimulation, 19);
    // Four bytes more than the 24 that a routine without an argument takes.
    longStart.resize(28);
    std::vector<uint8_t> unknown = headerOnly(854703, 19);
    std::vector<uint8_t> badString = headerOnly(kTPSimLoadScenario, 19);
    badString.insert(badString.end(), reinterpret_cast<const uint8_t*>(&kTPMigNDRRecord),
                     reinterpret_cast<const uint8_t*>(&kTPMigNDRRecord) + 8);
    // The second word is the length. It agrees with the four characters appended below, so the
    // only defect is that the last of them is not a zero.
    uint32_t words[2] = {0, 4};
    badString.insert(badString.end(), reinterpret_cast<uint8_t*>(words), reinterpret_cast<uint8_t*>(words) + 8);
    badString.insert(badString.end(), {'/', 'a', 'b', 'c'});
    // Sending succeeds even for these, because a one-way message is judged only when the service
    // decodes it.
    for (auto* b : {&shortInt, &longStart, &unknown, &badString}) EXPECT_EQ(port->send(raw(*b)), kTPPortSuccess);

    // The same bytes are decoded directly to see the code of each one; through the port only the
    // first refusal is reported.
    TPMigSimRequest decoded;
    EXPECT_EQ(TPMigSimDecode(raw(shortInt), decoded), kTPMigBadArguments);
    EXPECT_EQ(TPMigSimDecode(raw(longStart), decoded), kTPMigBadArguments);
    EXPECT_EQ(TPMigSimDecode(raw(unknown), decoded), kTPMigBadId);
    EXPECT_EQ(TPMigSimDecode(raw(badString), decoded), kTPMigBadArguments);
    // A one-way routine must not claim a reply right.
    EXPECT_EQ(TPMigSimDecode(raw(headerOnly(kTPSimClearCells, 0x1513)), decoded), kTPMigBadArguments);

    // Locations whose archive is not an array of locations change nothing.
    std::vector<uint8_t> notLocations;
    // The archive itself is well formed, but TPString is not among the classes handle() accepts
    // for locations.
    ASSERT_TRUE(TPKeyedArchiver::archivedData(TPArray::create({TPStr("x")}), notLocations));
    // The 0 says that the message was sent, not that it was applied.
    EXPECT_EQ(TPMigSimSendData(port, kTPSimAppendLocations, notLocations), 0);
    EXPECT_EQ(TPMigSimSendNone(port, kTPSimStartCellSimulation), 0);
    // The sender learns of the refusals at its flush: the first one's code,
    // answered once.
    EXPECT_EQ(TPMigSimSendNone(port, kTPSimFlush), kTPMigBadArguments);
    // takeRefusal() removed the entry when the first flush was answered, so nothing is left to
    // report.
    EXPECT_EQ(TPMigSimSendNone(port, kTPSimFlush), 0);
    EXPECT_TRUE(service_->state().cellSimulationRunning);
    EXPECT_TRUE(service_->state().locations.empty());
    EXPECT_EQ(service_->messageCount(), 3u);  // the start and the two flushes
    // A path that does not fit is refused by the encoder, never cut.
    EXPECT_EQ(TPMigSimSendString(port, kTPSimLoadScenario, "/" + std::string(1023, 'p')), kTPMigBadArguments);
}

// ---- The scenario file format ----

TEST(SimulationScenario, ParsesBothFormsWithDefaults) {
    // The dictionary form with an extra key. The first location has just the two required keys, so
    // it shows the defaults; its longitude is an integer, which must be accepted as well as a
    // real.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Name</key><string>Loop</string>"
        "<key>Locations</key><array>"
        "<dict><key>Latitude</key><real>52.5</real><key>Longitude</key><integer>13</integer></dict>"
        "<dict><key>Latitude</key><real>-33.9</real><key>Longitude</key><real>151.2</real>"
        "<key>HorizontalAccuracy</key><real>20</real><key>Speed</key><real>1.5</real>"
        "<key>Course</key><real>90</real><key>Timestamp</key><date>2024-01-01T00:00:00Z</date>"
        "<key>Type</key><integer>3</integer><key>Floor</key><integer>-1</integer></dict>"
        "</array></dict></plist>";
    std::vector<TPClientLocation> out;
    std::string error;
    ASSERT_TRUE(TPSimulationScenarioParse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), out, &error))
        << error;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(+out[0].coordinate.latitude, 52.5);
    EXPECT_EQ(+out[0].coordinate.longitude, 13);
    EXPECT_EQ(+out[0].horizontalAccuracy, 5);
    EXPECT_EQ(+out[0].verticalAccuracy, -1);
    EXPECT_EQ(+out[0].speed, -1);
    EXPECT_EQ(+out[0].timestamp, 0);
    EXPECT_EQ(+out[0].lifespan, -1);
    EXPECT_EQ(+out[0].type, 1);
    EXPECT_EQ(+out[0].floor, 2147483647);
    EXPECT_EQ(+out[1].horizontalAccuracy, 20);
    EXPECT_EQ(+out[1].speed, 1.5);
    EXPECT_EQ(+out[1].course, 90);
    // 23 years with 5 leap days are 8400 days, and 8400 times 86400 seconds is 725760000.
    EXPECT_EQ(+out[1].timestamp, 725760000);  // 2024-01-01 in absolute time
    EXPECT_EQ(+out[1].type, 3);
    EXPECT_EQ(+out[1].floor, -1);

    // The bare array form, and the writer's output read back.
    std::vector<uint8_t> written;
    // The writer stores the timestamp as a plain number, so reading it back also covers the form
    // without a date.
    ASSERT_TRUE(TPSimulationScenarioWrite(out, TPPropertyListFormat::Binary, written, &error));
    std::vector<TPClientLocation> again;
    ASSERT_TRUE(TPSimulationScenarioParse(written.data(), written.size(), again, &error)) << error;
    ASSERT_EQ(again.size(), 2u);
    // Comparing the bytes covers every member, including the raw ones, which the parser fills from
    // the same keys on both passes.
    EXPECT_EQ(std::memcmp(again.data(), out.data(), 2 * sizeof(TPClientLocation)), 0);
    const std::string array =
        "<plist version=\"1.0\"><array><dict><key>Latitude</key><real>1</real><key>Longitude</key><real>2</real>"
        "</dict></array></plist>";
    EXPECT_TRUE(TPSimulationScenarioParse(reinterpret_cast<const uint8_t*>(array.data()), array.size(), again, &error));
    // `again` held two locations before this call, so a size of 1 shows that the result replaces
    // the old contents.
    EXPECT_EQ(again.size(), 1u);
}

// Each row breaks one rule of the format and names a part of the text that must explain the
// refusal.
TEST(SimulationScenario, RefusesBadFilesWithAReason) {
    auto loc = [](const std::string& body) {
        return "<plist version=\"1.0\"><array><dict>" + body + "</dict></array></plist>";
    };
    // Valid coordinates for the rows that test another key, so that only the added key can be at
    // fault.
    const std::string ll = "<key>Latitude</key><real>1</real><key>Longitude</key><real>2</real>";
    struct Row {
        std::string text;
        const char* reason;
    } rows[] = {
        {"not a plist", "not a property list"},
        {"<plist version=\"1.0\"><string>x</string></plist>", "neither an array nor a dictionary"},
        {"<plist version=\"1.0\"><dict/></plist>", "no \"Locations\" array"},
        {"<plist version=\"1.0\"><array/></plist>", "holds no locations"},
        {"<plist version=\"1.0\"><array><string>x</string></array></plist>", "location 0: not a dictionary"},
        {loc("<key>Longitude</key><real>2</real>"), "\"Latitude\" is missing"},
        {loc("<key>Latitude</key><real>1</real>"), "\"Longitude\" is missing"},
        {loc("<key>Latitude</key><real>91</real><key>Longitude</key><real>2</real>"), "\"Latitude\" is out of range"},
        {loc("<key>Latitude</key><string>1</string><key>Longitude</key><real>2</real>"), "is not a number"},
        {loc("<key>Latitude</key><real>nan</real><key>Longitude</key><real>2</real>"), "is not finite"},
        {loc(ll + "<key>HorizontalAccuracy</key><real>0</real>"), "\"HorizontalAccuracy\" is not positive"},
        {loc(ll + "<key>Course</key><real>400</real>"), "\"Course\" is out of range"},
        {loc(ll + "<key>Type</key><integer>0</integer>"), "\"Type\" is out of range"},
        {loc(ll + "<key>Floor</key><real>1.5</real>"), "\"Floor\" is not an integer"},
        {loc(ll + "<key>Timestamp</key><string>now</string>"), "\"Timestamp\" is neither"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<TPClientLocation> out;
        std::string error;
        EXPECT_FALSE(TPSimulationScenarioParse(reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size(),
                                               out, &error));
        // Looks for a part of the text only, since errors about an entry carry a prefix, as in:
        // location 0: "Type" is out of range.
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_TRUE(out.empty());
    }
}

TEST(SimulationScenario, FileReaderRefusesWhatTheCallerCannotRead) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tp-scenario-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::vector<uint8_t> bytes;
    TPClientLocation r{};
    r.coordinate = {1, 2};
    // The accuracy must be positive and the type at least 1. With zeros here the reader would
    // refuse the file for its contents, and the checks of access rights would prove nothing.
    r.horizontalAccuracy = 5;
    r.type = 1;
    ASSERT_TRUE(TPSimulationScenarioWrite({r}, TPPropertyListFormat::XML, bytes, nullptr));
    std::string file = dir + "/s.plist";
    {
        // The inner block closes the stream, so the data is written out before the file is read.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<TPClientLocation> out;
    std::string error;
    EXPECT_TRUE(TPSimulationScenarioReadFile(file, getuid(), getgid(), out, &error)) << error;
    // Refused for the missing slash at the start, before anything is opened.
    EXPECT_FALSE(TPSimulationScenarioReadFile("relative.plist", getuid(), getgid(), out, &error));
    // A directory can be opened for reading, so the refusal comes from the test for a regular
    // file.
    EXPECT_FALSE(TPSimulationScenarioReadFile(dir, getuid(), getgid(), out, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos);
    // Owner-only file, asked for by someone else (neither owner nor group).
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_FALSE(TPSimulationScenarioReadFile(file, getuid() + 12345, getgid() + 12345, out, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // A readable file inside a directory only its owner may enter: the
    // directory stops everyone else, also when the service runs as root.
    if (geteuid() == 0) {
        const std::string inner = dir + "/private";
        ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
        // mkdtemp creates the directory for its owner only. It is opened to everyone here, so that
        // the inner one alone can stop the caller.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        std::filesystem::copy_file(file, inner + "/s.plist");
        // The file itself becomes readable for everyone, so a refusal can only come from the
        // directory.
        ASSERT_EQ(chmod((inner + "/s.plist").c_str(), 0644), 0);
        // Reading it as root succeeds, which shows that the file is valid and that the next
        // refusal is about rights alone.
        EXPECT_TRUE(TPSimulationScenarioReadFile(inner + "/s.plist", 0, 0, out, &error)) << error;
        EXPECT_FALSE(TPSimulationScenarioReadFile(inner + "/s.plist", 65534, 65534, out, &error));
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
