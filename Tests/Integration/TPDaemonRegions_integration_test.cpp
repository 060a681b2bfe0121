// Region monitoring and peer ranging end to end: a C client asks a real
// terraposd to watch a 100-metre region while the test walks fixes across it
// through the control service, also killing and restarting the daemon in the
// middle of the walk; state requests; ranging to a configured and an unknown
// peer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/mount.h>
#include <filesystem>
#include <fstream>

#include "Client/TPClient.h"
#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Value/TPError.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestFiles.h"
#include "Testing/TPTestRuntime.h"

namespace {

// The centre of the test's circular region, in degrees. Fixes are placed relative to it and
// distances are measured back to it, so changing it moves the region and the walk together.
constexpr double kLat = 40.7484, kLon = -73.9857;

// Gives a fix the stated number of metres north of the centre, south when negative. The offset
// becomes degrees of latitude by dividing by 111030: -300 metres gives about -0.0027 degrees, so
// latitude 40.7457. Longitude stays the same, so a walk is a straight line through the centre.
// Fields not set here keep the values of the invalid record.
TPClientLocation fixAt(double metresNorth, double timestamp) {
    TPClientLocation record = kTPClientLocationInvalid;
    record.coordinate = {kLat + metresNorth / 111030.0, kLon};
    record.horizontalAccuracy = 5.0;
    record.timestamp = timestamp;
    return record;
}

// Metres between a reported fix and the region's centre, which lets a test check on which side of
// the 100-metre edge an event was raised.
double distanceOf(const TPClientLocation& record) {
    return TPCommonGetDistance(true, record.coordinate.latitude, record.coordinate.longitude, kLat, kLon);
}

// The region most tests start from; they change the identifier or radius of the copy they get.
// Clearing the whole record first leaves no field undefined, and both notify flags are set so that
// entry and exit are each reported.
TPClientRegion park() {
    TPClientRegion region;
    std::memset(&region, 0, sizeof region);
    std::strcpy(region.identifier, "park");
    region.type = kTPClientRegionTypeCircular;
    region.notifyOnEntry = true;
    region.notifyOnExit = true;
    region.circularAttributes.center = {kLat, kLon};
    region.circularAttributes.radius = 100.0;
    region.circularAttributes.desiredAccuracy = -1.0;
    return region;
}

// Puts one client next to the base fixture's daemon. The client lives on thread_, its events are
// collected in recorder_, and the test body drives the daemon through control calls and waits on
// the recorder. Fixes reach the daemon through push and walk, not through the client.
class TPDaemonRegionsTest : public TPDaemonTest {
protected:
    TPDaemonRegionsTest() : TPDaemonTest({.prefix = "tp-regions-e2e", .noAgent = true, .start = true}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        client_ = TPClientTestCreate(thread_, recorder_, "com.example.regions");
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegistration)) << daemon_->log();
    }
    // The client is released on its own thread, so this has to come before the join. The join in
    // turn comes before the members are destroyed: recorder_ is declared after thread_ and would
    // go first, while the thread could still report to it. client_ is null when SetUp failed
    // early.
    void TearDown() override {
        if (client_) thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        TPDaemonTest::TearDown();
    }

    // True once the running daemon lists at least one registered session. Tests poll it after a
    // restart, since the client reconnects in its own time.
    bool registered() {
        for (const auto& s : daemon_->sessions())
            if (s.registered) return true;
        return false;
    }

    // Sends one fix as the raw bytes of a location record. time_ grows by a second each call and
    // belongs to the fixture, so timestamps keep rising across a daemon restart: the first is
    // 700000001. A failed assertion here ends only this call, not the walk or the test that made
    // it.
    void push(double metres) {
        auto args = TPDictionary::create();
        TPClientLocation record = fixAt(metres, time_ += 1.0);
        args->set("Record", TPData::create(&record, sizeof record));
        auto reply = daemon_->control("PushLocation", args);
        ASSERT_TRUE(reply && !reply->get("Error")) << daemon_->log();
    }

    // Pushes fixes every `step` metres from `from` to `to`, then waits until
    // the daemon has handled them all (a control round trip on its queue).
    void walk(double from, double to, double step = 20.0) {
        // Both ends are included: from -300 to 0 in steps of 20 is 16 fixes. With from equal to
        // to, exactly one fix is pushed.
        for (double m = from; m <= to; m += step) push(m);
        ASSERT_TRUE(daemon_->control("ListSessions"));
    }

    // Asks for the state of "park" and returns the answer, or -1 when none arrives, which matches
    // no value the tests expect. The tests expect 0 before any fix, 1 inside and 2 outside.
    int requestState() {
        // Counted before the request goes out, so that an answer to an earlier request can't be
        // taken for this one.
        size_t before = recorder_.count(kTPClientEventRegionState);
        TPClientRegion region = park();
        EXPECT_TRUE(TPClientRequestRegionState(client_, &region));
        if (!recorder_.waitFor(kTPClientEventRegionState, before + 1)) return -1;
        TPClientRegion got;
        int state = -1;
        EXPECT_TRUE(TPClientGetRegionState(client_, &got, &state));
        EXPECT_STREQ(got.identifier, "park");
        return state;
    }

    // The setup, crossing and error events in the order they arrived. State answers, registration
    // and interruptions are left out, so tests can compare the exact sequence whatever else
    // happened in between.
    std::vector<TPClientEvent> regionEvents() {
        std::vector<TPClientEvent> out;
        for (const auto& e : recorder_.events())
            if (e.event == kTPClientEventRegion || e.event == kTPClientEventRegionSetupCompleted ||
                e.event == kTPClientEventRegionError)
                out.push_back(e.event);
        return out;
    }

    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    TPClientRef client_ = nullptr;
    double time_ = 700000000.0;
};

TEST_F(TPDaemonRegionsTest, WalkAcrossTheRegionGivesSetupEntryAndExitOnceAcrossADaemonRestart) {
    TPClientRegion region = park();
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &region));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted)) << daemon_->log();
    TPClientRegion setup;
    ASSERT_TRUE(TPClientGetRegionSetupCompleted(client_, &setup));
    EXPECT_STREQ(setup.identifier, "park");
    EXPECT_EQ(requestState(), 0);  // no fix yet

    // Starts 200 metres outside the southern edge and ends at the centre, so the entry is crossed
    // on the way.
    walk(-300, 0);
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegion)) << daemon_->log();
    TPClientRegion got;
    int kind = -1;
    TPClientLocation where;
    ASSERT_TRUE(TPClientGetRegionEvent(client_, &got, &kind, &where));
    // The kind is 0 for an entry; the exit further down is expected as 1.
    EXPECT_EQ(kind, 0);
    EXPECT_STREQ(got.identifier, "park");
    EXPECT_LE(distanceOf(where), 100.0);
    EXPECT_EQ(requestState(), 1);

    // Killed while inside; the client reconnects by itself and the region
    // is still monitored, inside, with no second entry.
    daemon_->kill9();
    // The client must have noticed the loss before a new daemon starts. Only then does the wait
    // for a registered session show a reconnection.
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted, 1, 10.0));
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
    // These fixes stay within the radius. Had the restarted daemon forgotten that the client was
    // inside, they would bring a second entry.
    walk(0, 100);
    EXPECT_EQ(requestState(), 1);
    walk(120, 300);
    // The count runs from the start of the test, so the second region event is the first one since
    // the entry. The kind checked next tells an exit from a repeated entry.
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegion, 2)) << daemon_->log();
    ASSERT_TRUE(TPClientGetRegionEvent(client_, &got, &kind, &where));
    EXPECT_EQ(kind, 1);
    EXPECT_GT(distanceOf(where), 100.0);
    EXPECT_EQ(requestState(), 2);
    walk(300, 500);
    // An empty task on the client's thread lets callbacks queued ahead of it run before the events
    // are compared.
    thread_.perform([] {});
    EXPECT_EQ(regionEvents(), (std::vector<TPClientEvent>{kTPClientEventRegionSetupCompleted, kTPClientEventRegion,
                                                          kTPClientEventRegion}));

    // The monitored-regions query answers from the same records.
    TPClientRegion* records = nullptr;
    int count = 0;
    // On success the caller owns the returned array and frees it.
    if (TPClientCopyMonitoredRegions(client_, &records, &count)) {
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(records[0].identifier, "park");
        EXPECT_DOUBLE_EQ(records[0].circularAttributes.radius, 100.0);
        free(records);
    } else {
        ADD_FAILURE() << "monitored-regions query failed\n" << daemon_->log();
    }
}

// A daemon that comes back without its regions file (removed, or unreadable
// and set aside) learns the regions again from the live client's replay; the
// caller sees one setup and the entry.
TEST_F(TPDaemonRegionsTest, ALostRegionsFileHealsFromTheLiveClient) {
    const std::string regionsFile = dir_ + "/state/state/regions.plist";
    // The same client goes through both rounds, so the region of the first is still monitored in
    // the second. Each round uses its own identifier, so that its start is a new region with its
    // own setup event.
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt" : "removed");
        recorder_.clear();
        TPClientRegion region = park();
        std::snprintf(region.identifier, sizeof region.identifier, "%s", corrupt ? "park-c" : "park-r");
        ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &region));
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted)) << daemon_->log();
        // The region may be in either the file or its journal at this point, so one of them is
        // enough.
        ASSERT_TRUE(std::filesystem::exists(regionsFile + ".journal") || std::filesystem::exists(regionsFile));
        daemon_->kill9();
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted, 1, 10.0));
        // Both go in both rounds; a journal left behind could still supply the region, and the
        // replay would not be tested.
        std::filesystem::remove(regionsFile + ".journal");
        std::filesystem::remove(regionsFile);
        if (corrupt) std::ofstream(regionsFile) << "not a property list";
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
        // True when the daemon lists this round's region. A failed query counts as not found, so
        // the polling simply tries again.
        auto monitored = [&] {
            TPClientRegion* records = nullptr;
            int count = 0;
            bool found = false;
            if (TPClientCopyMonitoredRegions(client_, &records, &count)) {
                for (int i = 0; i < count; ++i) found = found || std::strcmp(records[i].identifier, region.identifier) == 0;
                free(records);
            }
            return found;
        };
        ASSERT_TRUE(TPWaitUntil(monitored)) << daemon_->log();
        walk(-300, 0);
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegion)) << daemon_->log();
        // One fix 200 metres beyond the northern edge leaves the round outside the region, after
        // the entry has been seen.
        walk(300, 300);
        thread_.perform([] {});
        // The one setup is from before the kill; the replay that restored the region must not
        // confirm it to the caller again.
        EXPECT_EQ(recorder_.count(kTPClientEventRegionSetupCompleted), 1u);
        bool setAside = false;
        // A file that can't be read is expected to be kept under a new name starting with
        // "regions.plist.corrupt-". In the first round the file was just missing, so no such name
        // may appear.
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/state/state"))
            setAside = setAside || entry.path().filename().string().rfind("regions.plist.corrupt-", 0) == 0;
        EXPECT_EQ(setAside, corrupt);
    }
}

// A region added while the state directory's file system is full is
// refused, not confirmed and then lost; once there is room again an add is
// confirmed and kept on disk. Needs a small tmpfs (skipped where mounting
// is not allowed).
TEST_F(TPDaemonRegionsTest, ARegionAddedOnAFullDiskIsRefusedAndNotKept) {
    const std::string stateDir = dir_ + "/state";
    // The daemon has to be down before the mount, which hides what it has already written under
    // this path. It then starts afresh on the empty file system.
    daemon_->stop();
    std::filesystem::create_directories(stateDir);
    if (mount("tmpfs", stateDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Undoes the mount on each way out of the test, failed assertions included. The daemon stops
    // first because it uses files there, and the lazy detach works even if something still holds
    // the mount busy. It is declared only after the mount succeeded, so a skipped test unmounts
    // nothing. On the normal path the daemon has already been stopped once by then.
    struct Unmount {
        std::string path;
        TPDaemonProcess* daemon;
        ~Unmount() {
            daemon->stop();
            umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{stateDir, daemon_.get()};
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
    // Drops the events of the stop and restart, so the counts below concern only the regions added
    // here.
    recorder_.clear();

    // Fill the file system to the last block.
    const std::string filler = stateDir + "/filler";
    {
        std::vector<char> block(4096, 'x');
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Flushing after each block makes a full disk show up at once instead of staying hidden in
        // the stream's buffer.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
        // Whole blocks of 4096 bytes can leave a smaller gap at the end; appending single bytes
        // until one fails closes it.
        FILE* g = std::fopen(filler.c_str(), "ab");
        while (g && std::fputc('x', g) != EOF && std::fflush(g) == 0) {
        }
        if (g) std::fclose(g);
    }
    TPClientRegion full = park();
    std::strcpy(full.identifier, "full");
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &full));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionError)) << daemon_->log();
    TPClientRegion got;
    TPClientError error;
    ASSERT_TRUE(TPClientGetRegionError(client_, &got, &error));
    EXPECT_STREQ(got.identifier, "full");
    // A refused region must not have been confirmed as well.
    EXPECT_EQ(recorder_.count(kTPClientEventRegionSetupCompleted), 0u);

    // The filler is closed by now, so removing it gives its space back.
    std::filesystem::remove(filler);
    TPClientRegion roomy = park();
    std::strcpy(roomy.identifier, "roomy");
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &roomy));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted)) << daemon_->log();
    daemon_->stop();
    // What the files hold, read without the daemon (and without a replay).
    std::string onDisk;
    // A region may be in the main file or in the journal, so the text of both is joined and
    // searched. A file that doesn't exist adds nothing.
    for (const char* name : {"/state/regions.plist", "/state/regions.plist.journal"})
        if (auto text = [&](const std::string& path) -> std::optional<std::string> {
                std::ifstream in(path, std::ios::binary);
                if (!in) return std::nullopt;
                return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }(stateDir + name))
            onDisk += *text;
    EXPECT_NE(onDisk.find("roomy"), std::string::npos);
    EXPECT_EQ(onDisk.find("full"), std::string::npos);
}

// Two cases in one test: a region with a radius of 2128000.5 metres is answered with error 5
// instead of a setup, and a region that was confirmed and then stopped stays silent when the walk
// enters it.
TEST_F(TPDaemonRegionsTest, OversizedRegionsAreRefusedAndStoppedRegionsReportNothing) {
    TPClientRegion huge = park();
    std::strcpy(huge.identifier, "huge");
    huge.circularAttributes.radius = 2128000.5;
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &huge));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionError)) << daemon_->log();
    TPClientRegion got;
    TPClientError error;
    ASSERT_TRUE(TPClientGetRegionError(client_, &got, &error));
    EXPECT_STREQ(got.identifier, "huge");
    EXPECT_EQ(error.error, 5);

    TPClientRegion region = park();
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &region));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted)) << daemon_->log();
    ASSERT_TRUE(TPClientStopMonitoringRegion(client_, &region));
    // The walk ends with a control round trip and is followed by an empty client task, so the zero
    // count below means no event was raised, not that the test looked too early.
    walk(-300, 0);
    thread_.perform([] {});
    EXPECT_EQ(recorder_.count(kTPClientEventRegion), 0u);
}

// A burst of requests from one client (the most regions it may have, then a
// state request) is answered in the order it was sent, and each region is
// saved before its confirmation goes out: a daemon killed the moment the last
// confirmation arrived has every confirmed region in its files. A client that
// leaves right after sending a burst has it kept all the same.
TEST_F(TPDaemonRegionsTest, ABurstIsConfirmedInOrderOnlyOnceSavedAndKeptWhenTheClientLeaves) {
    std::vector<std::string> confirmed;
    std::vector<TPClientEvent> order;
    // The name is read inside the hook because the getter takes no index: after the burst it could
    // not tell twenty confirmations apart. The hook writes to local vectors, so it is removed
    // before they are read.
    recorder_.setHook([&](TPClientEvent event) {
        order.push_back(event);
        TPClientRegion setup;
        if (event == kTPClientEventRegionSetupCompleted && TPClientGetRegionSetupCompleted(client_, &setup))
            confirmed.push_back(setup.identifier);
    });
    std::vector<std::string> sent;
    // The whole burst is one task on the client's thread, so the requests go out back to back
    // without waiting for any answer.
    thread_.perform([&] {
        for (size_t i = 0; i < 20; ++i) {
            TPClientRegion region = park();
            std::snprintf(region.identifier, sizeof region.identifier, "burst-%02zu", i);
            // Radii run from 50 to 240 metres, so the regions differ in more than their names.
            region.circularAttributes.radius = 50.0 + 10.0 * static_cast<double>(i);
            sent.push_back(region.identifier);
            ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &region));
        }
        TPClientRegion region = park();
        std::strcpy(region.identifier, "burst-00");
        ASSERT_TRUE(TPClientRequestRegionState(client_, &region));
    });
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionState)) << daemon_->log();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventRegionSetupCompleted, 20)) << daemon_->log();
    // A kill leaves no chance to save on the way out, so whatever the files hold was written
    // before this point.
    daemon_->kill9();
    // Lets callbacks already queued finish with the hook in place before it is taken away.
    thread_.perform([] {});
    recorder_.setHook(nullptr);
    EXPECT_EQ(confirmed, sent);
    // The state answer came after every confirmation before it.
    std::vector<TPClientEvent> answers;
    for (TPClientEvent e : order)
        if (e == kTPClientEventRegionSetupCompleted || e == kTPClientEventRegionState) answers.push_back(e);
    // Twenty confirmations and one state answer. With the state answer last, all twenty
    // confirmations came before it.
    ASSERT_EQ(answers.size(), 21u);
    EXPECT_EQ(answers.back(), kTPClientEventRegionState);
    const std::string files = TPTestReadText(dir_ + "/state/state/regions.plist") +
                              TPTestReadText(dir_ + "/state/state/regions.plist.journal");
    for (const auto& identifier : confirmed) EXPECT_NE(files.find(identifier), std::string::npos) << identifier;

    // Another client of the same application adds a burst and leaves at once.
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(TPWaitUntil([&] { return registered(); })) << daemon_->log();
    TPClientEventRecorder otherEvents;
    TPClientRef other = TPClientTestCreate(thread_, otherEvents, "com.example.regions.leaver");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(otherEvents.waitFor(kTPClientEventRegistration)) << daemon_->log();
    // The release follows the last request in the same task, so the client is gone before it could
    // act on any confirmation.
    thread_.perform([&] {
        for (size_t i = 0; i < 20; ++i) {
            TPClientRegion region = park();
            std::snprintf(region.identifier, sizeof region.identifier, "leaver-%02zu", i);
            ASSERT_TRUE(TPClientStartMonitoringRegion(other, &region));
        }
        TPClientRelease(other);
    });
    TPClientEventRecorder againEvents;
    // A new client with the same identifier as the one that left sees that one's regions, which
    // shows they belong to the identifier and not to the connection.
    TPClientRef again = TPClientTestCreate(thread_, againEvents, "com.example.regions.leaver");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(againEvents.waitFor(kTPClientEventRegistration)) << daemon_->log();
    int count = 0;
    // Polled because the daemon may still be working through the burst. The count lives outside
    // the lambda so that a failure can print the last number seen.
    ASSERT_TRUE(TPWaitUntil([&] {
        TPClientRegion* records = nullptr;
        if (!TPClientCopyMonitoredRegions(again, &records, &count)) return false;
        free(records);
        return count == 20;
    })) << count << "\n" << daemon_->log();
    thread_.perform([&] { TPClientRelease(again); });
}

TEST_F(TPDaemonRegionsTest, RangingAConfiguredPeerGivesItsDistanceAndAnUnknownPeerAnError) {
    // The address given here as text is the one requested below as the number 0x123456789ABC: the
    // first pair of digits is the highest byte.
    auto args = TPDictionary::create();
    args->set("MacAddress", TPStr("12:34:56:78:9A:BC"));
    args->set("Distance", TPNumber::createDouble(4.5));
    auto reply = daemon_->control("ConfigurePeer", args);
    ASSERT_TRUE(reply && !reply->get("Error")) << daemon_->log();
    // Text that isn't an address must be answered with an error string, not ignored.
    auto bad = TPDictionary::create();
    bad->set("MacAddress", TPStr("not an address"));
    bad->set("Distance", TPNumber::createDouble(1.0));
    reply = daemon_->control("ConfigurePeer", bad);
    ASSERT_TRUE(reply && reply->getAs<TPString>("Error"));

    TPEnsureValueTypeArchiveClassesRegistered();
    auto known = TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x123456789ABC, nullptr)});
    ASSERT_TRUE(TPClientRequestRangingToPeers(client_, known, 5.0));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventPeerRanging)) << daemon_->log();
    TPNameValuePair result;
    ASSERT_TRUE(TPClientGetLastMessage(client_, kTPConnectionMessagePeerRanging, result));
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    ASSERT_TRUE(result.get(kTPConnectionMessageRangingPeersKey, bytes, length));
    // Decoding accepts only the listed classes, so the list names the array and also what is
    // nested in it. A failed decode gives null, which the next assertion catches.
    auto distances = TPCast<TPArray>(TPKeyedUnarchiver::unarchivedObjectOfClasses(
        {"TPArray", "_TPRangingPeerDistance", "_TPRangingPeer", "TPDate"}, bytes, length));
    ASSERT_TRUE(distances);
    ASSERT_EQ(distances->count(), 1u);
    auto distance = TPCast<_TPRangingPeerDistance>(distances->at(0));
    ASSERT_TRUE(distance);
    EXPECT_EQ(distance->peer()->macAddress(), 0x123456789ABCull);
    EXPECT_DOUBLE_EQ(distance->distanceMeters()->doubleValue(), 4.5);
    EXPECT_TRUE(distance->isInitiator());

    // This address was never configured, so the request must end in an error event.
    auto unknown = TPArray::create({_TPRangingPeer::initWithMacAddressAsUInt(0x001122334455, nullptr)});
    ASSERT_TRUE(TPClientRequestRangingToPeers(client_, unknown, 5.0));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventPeerRangingError)) << daemon_->log();
    TPNameValuePair failure;
    ASSERT_TRUE(TPClientGetLastMessage(client_, kTPConnectionMessagePeerRangingError, failure));
    // The failure carries two arrays, the peers and their errors, with one entry each here. The
    // peers are decoded before the errors are fetched because both use the same bytes and length
    // variables.
    ASSERT_TRUE(failure.get(kTPConnectionMessageRangingPeersKey, bytes, length));
    auto peers =
        TPCast<TPArray>(TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "_TPRangingPeer"}, bytes, length));
    ASSERT_TRUE(failure.get("kTPConnectionMessageErrorsKey", bytes, length));
    auto errors = TPCast<TPArray>(TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "TPError"}, bytes, length));
    ASSERT_TRUE(peers && errors);
    ASSERT_EQ(peers->count(), 1u);
    ASSERT_EQ(errors->count(), 1u);
    EXPECT_EQ(TPCast<_TPRangingPeer>(peers->at(0))->macAddress(), 0x001122334455ull);
    EXPECT_EQ(TPCast<TPError>(errors->at(0))->code(), 16);
    // Still the one result of the first request: the failed one must not deliver a distance as
    // well.
    EXPECT_EQ(recorder_.count(kTPClientEventPeerRanging), 1u);
}

}  // namespace
