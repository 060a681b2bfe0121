// Every outbound request as the service receives it (name, keys, value kinds,
// replayed or not after a reconnect) and as the protocol table describes it,
// the capability checks, and the getters with their decodes.
#include <gtest/gtest.h>

#include <set>

#include <chrono>

#include <cstring>
#include <map>

#include "Client/TPClient.h"
#include "Client/TPClientInternal.h"
#include "Testing/TPClientTestSupport.h"
#include "Protocol/TPProtocolMessages.h"
#include "Shared/Foundation/TPNameValuePair.h"

namespace {

// Payload values as kindOf classifies them. Int and Real are both TPNumber, told apart by isReal.
// Dictionary and Array match no specific declared kind below, so they pass only where the table
// says Any.
enum class Kind { Bool, Int, Real, String, Data, Dictionary, Array };

// Whether a value of kind `sent` is one of the table's kind `declared`.
bool fitsDeclared(Kind sent, TPProtocolValueKind declared) {
    switch (declared) {
        case TPProtocolValueKind::Bool: return sent == Kind::Bool;
        case TPProtocolValueKind::Int: return sent == Kind::Int;
        // The one widening allowed: a whole number may go out where the table declares a Double.
        // The reverse fails, so a Real sent for a declared Int is reported.
        case TPProtocolValueKind::Double: return sent == Kind::Int || sent == Kind::Real;
        case TPProtocolValueKind::String: return sent == Kind::String;
        case TPProtocolValueKind::Data: return sent == Kind::Data;
        case TPProtocolValueKind::Any: return true;
    }
    // Reached only when declared holds a value outside the cases above; it then counts as a
    // mismatch.
    return false;
}

// Checks a request as sent against the protocol table's entry of its name.
void expectDescribedByTable(const char* name, const std::vector<std::pair<const char*, Kind>>& keys, bool cached) {
    // The direction is part of the lookup because some names travel both ways:
    // kTPConnectionMessageLocation, for instance, is a request from the client and also a delivery
    // from the service.
    const TPProtocolMessage* entry = TPProtocolFindMessage(name, kTPProtocolToDaemon);
    // A failed ASSERT returns from this helper only. The calling test records the failure and
    // carries on with its row.
    ASSERT_NE(entry, nullptr) << "the client sends a name the table does not give clients";
    // Kept per region, a region is replayed after a start, not after a stop.
    if (entry->replay != TPProtocolReplay::PerKey) {
        // An equivalence, not an implication: Latest demands a row marked cached, and any other
        // policy that gets here demands one that is not.
        EXPECT_EQ(cached, entry->replay == TPProtocolReplay::Latest);
    }
    // First direction, from the row to the table: each key the row lists must be declared, with a
    // kind that fits. The loop further down goes the other way and looks for required keys the row
    // lacks.
    for (const auto& [key, kind] : keys) {
        SCOPED_TRACE(key);
        const TPProtocolKey* declared = nullptr;
        for (const TPProtocolKey& k : entry->keys)
            if (std::strcmp(k.name, key) == 0) declared = &k;
        // Must stop here on failure, since the next line dereferences declared. The remaining keys
        // and the required-key pass are then skipped for this row.
        ASSERT_NE(declared, nullptr) << "a key the table does not list";
        EXPECT_TRUE(fitsDeclared(kind, declared->kind));
    }
    for (const TPProtocolKey& k : entry->keys) {
        // Optional keys may be absent. Start and stop share one entry: starting location sends
        // four keys and stopping it sends only the subscribe flag, so for both rows to pass, the
        // other three cannot be required.
        if (!k.required) continue;
        bool sent = false;
        for (const auto& key : keys) sent = sent || std::strcmp(key.first, k.name) == 0;
        EXPECT_TRUE(sent) << "required key " << k.name << " missing";
    }
}

// Classifies by trying one cast after another. Whatever none of the casts recognises falls through
// to Array, so an Array result means "none of the above" and not a positive match.
Kind kindOf(const TPObjectRef& value) {
    if (TPCast<TPBoolean>(value)) return Kind::Bool;
    if (auto n = TPCast<TPNumber>(value)) return n->isReal() ? Kind::Real : Kind::Int;
    if (TPCast<TPString>(value)) return Kind::String;
    if (TPCast<TPData>(value)) return Kind::Data;
    if (TPCast<TPDictionary>(value)) return Kind::Dictionary;
    return Kind::Array;
}

// Builds a valid circular region. The braces zero all other fields, so notifyOnExit stays false.
// The name must fit the identifier array together with its terminator.
TPClientRegion circularRegion(const char* name) {
    TPClientRegion region{};
    std::strcpy(region.identifier, name);
    region.type = kTPClientRegionTypeCircular;
    region.notifyOnEntry = true;
    region.circularAttributes.center = {48.85, 2.35};
    region.circularAttributes.radius = 100.0;
    // A double here, which is why the region rows expect Kind::Real for the desired accuracy while
    // the location row, given the integer 100, expects Kind::Int.
    region.circularAttributes.desiredAccuracy = 10.0;
    return region;
}

// Builds a beacon region; entry sets notifyOnEntry only, and notifyOnExit stays false. The name
// has to fit the identifier array, as in circularRegion.
TPClientRegion beaconRegion(const char* name, bool entry) {
    TPClientRegion region{};
    std::strcpy(region.identifier, name);
    region.type = kTPClientRegionTypeBeacon;
    region.notifyOnEntry = entry;
    std::strcpy(region.beaconAttributes.proximityUUID, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    region.beaconAttributes.major = 7;
    region.beaconAttributes.minor = 9;
    region.beaconAttributes.definitionMask = 7;
    return region;
}

// Runs one real client against a fake service. Tests call the client API, use flush to know their
// requests have arrived, and read them from service_; in the other direction deliver sends a
// message and waits until recorder_ has seen the resulting events, after which the getters can be
// checked.
class TPClientRequestsTest : public TPClientTestFixture {
protected:
    // The service has to be up before the client is created, and the test body starts only once
    // the registration has come in. If an ASSERT fails here, gtest skips the body but still calls
    // TearDown.
    void SetUp() override {
        TPClientTestFixture::SetUp();
        ASSERT_TRUE(service_.start());
        client_ = TPClientTestCreate(thread_, recorder_, "com.example.app");
        ASSERT_NE(client_, nullptr);
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    }
    void TearDown() override {
        // The release is handed to the client's own thread, so it must come before the join. The
        // service stops after that, and the base fixture is torn down last, mirroring SetUp.
        thread_.perform([this] { TPClientRelease(client_); });
        thread_.join();
        service_.stop();
        TPClientTestFixture::TearDown();
    }

    // Sends a message the service has not seen and waits for it: everything
    // the client sent before it has arrived.
    void flush() {
        // The counter makes each name unique (Flush1, Flush2, ...), so the wait cannot be
        // satisfied by an earlier flush. The method relies on the connection delivering messages
        // in the order they were sent.
        std::string name = "Flush" + std::to_string(++flushes_);
        ASSERT_TRUE(TPClientSendMessage(client_, name.c_str(), TPNameValuePair()));
        ASSERT_TRUE(service_.waitFor(name));
    }

    // Drops the connection and brings the service back; waits for the
    // client's replay to have arrived.
    void reconnect() {
        // Counted before the stop: the client reports the interruption as
        // soon as the service drops it, which may be before stop() returns.
        size_t before = recorder_.count(kTPClientEventInterrupted);
        service_.stop();
        // Forgets everything received so far while the service is down. What count, last and
        // received report afterwards came over the new connection, which is how tests tell a
        // replayed request from one that was dropped.
        service_.clear();
        ASSERT_TRUE(service_.start());
        // Generous: a loaded machine stretches the delivery.
        ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted, before + 1, 30.0));
        // The reconnect replays the cache once, registration first, as one
        // block ahead of anything held; it is also waited out (no message
        // for a short while) before the flush below.
        service_.waitFor(kTPConnectionMessageRegistration, 1, 20.0);
        settle();
        flush();
    }

    // Waits until the service has received nothing for `quiet` seconds.
    void settle(double quiet = 0.15) {
        // Polls the number of received messages and restarts the quiet window whenever it changes.
        // With messages at 0.00 s and 0.10 s and the default of 0.15, the wait ends a little after
        // 0.25 s. The 20 second limit keeps a service that does not go quiet from blocking the
        // test.
        size_t seen = service_.received().size();
        // A steady clock, so that an adjustment of the system time can neither shorten nor stretch
        // the window.
        auto since = std::chrono::steady_clock::now();
        TPWaitUntil(
            [&] {
                size_t now = service_.received().size();
                auto t = std::chrono::steady_clock::now();
                if (now != seen) {
                    seen = now;
                    since = t;
                }
                return std::chrono::duration<double>(t - since).count() > quiet;
            },
            20.0);
    }

    // Sends `name` and waits until the callback has seen `events` more events.
    void deliver(const std::string& name, const TPNameValuePair& payload, size_t events = 1) {
        // Taken before the send, because the callback may run before send returns.
        size_t before = recorder_.events().size();
        // The fixture has a single client, hence exactly one.
        ASSERT_EQ(service_.send(name, payload), 1u);
        // Waits for at least this many events and does not object to more. A test that cares about
        // the exact number has to compare the count itself afterwards.
        ASSERT_TRUE(TPWaitUntil([&] { return recorder_.events().size() >= before + events; }));
    }

    TPFakeRegistrationService service_;
    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    // Created in SetUp and released in TearDown on thread_; tests only borrow it.
    TPClientRef client_ = nullptr;
    // Not reset by reconnect, so flush names stay unique for the whole test.
    int flushes_ = 0;
};

// One API call and the message it must produce. The same row is checked twice: against the
// protocol table, and against what the service really receives.
struct RequestRow {
    const char* label;
    std::function<void(TPClientRef)> call;
    const char* message;
    std::vector<std::pair<const char*, Kind>> keys;  // exactly these keys, of these kinds
    // True if the message must turn up again after a reconnect that follows the call.
    bool cached;
};

// For each row: compare the expectation with the table, make the call, compare the payload with
// the expectation, then reconnect and see whether the message is replayed. One client serves all
// rows, so its cache carries over and the order of start and stop rows matters.
TEST_F(TPClientRequestsTest, EveryRequestSendsItsKeysKindsAndCacheFlag) {
    // Static, so the captureless lambdas below can name it. The start, stop and state rows share
    // this one region, so the stop addresses the very region that the start had cached.
    static const TPClientRegion circle = circularRegion("fence");
    // An ordinary local, which is why the peer ranging row is the one whose lambda captures by
    // reference.
    auto peers = TPArray::create();
    peers->append(TPStr("peer-1"));
    const RequestRow rows[] = {
        {"start location", [](TPClientRef c) { TPClientStartLocationUpdates(c, 100, 5.0); },
         kTPConnectionMessageLocation,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool},
          {kTPConnectionMessageDesiredAccuracyKey, Kind::Int},
          {kTPConnectionMessageDistanceFilterKey, Kind::Real},
          {kTPConnectionMessageDynamicAccuracyReductionKey, Kind::Bool}},
         true},
        {"stop location", [](TPClientRef c) { TPClientStopLocationUpdates(c); }, kTPConnectionMessageLocation,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool}}, true},
        {"start heading", [](TPClientRef c) { TPClientStartHeadingUpdates(c, 1, 5.0); }, kTPConnectionMessageHeading,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool}, {kTPConnectionMessageHeadingFilterKey, Kind::Real}}, true},
        {"stop heading", [](TPClientRef c) { TPClientStopHeadingUpdates(c); }, kTPConnectionMessageHeading,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool}}, true},
        {"start region", [](TPClientRef c) { TPClientStartMonitoringRegion(c, &circle); },
         kTPConnectionMessageRegionMonitoring,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool}, {kTPConnectionMessageNameKey, Kind::String},
          {kTPConnectionMessageNotifyOnEntryKey, Kind::Bool}, {kTPConnectionMessageNotifyOnExitKey, Kind::Bool},
          {kTPConnectionMessageRegionTypeKey, Kind::Int}, {kTPConnectionMessageLatitudeKey, Kind::Real},
          {kTPConnectionMessageLongitudeKey, Kind::Real}, {kTPConnectionMessageRadiusKey, Kind::Real},
          {kTPConnectionMessageDesiredAccuracyKey, Kind::Real}},
         true},  // kept per region and replayed; the stop below drops it again
        {"stop region", [](TPClientRef c) { TPClientStopMonitoringRegion(c, &circle); },
         kTPConnectionMessageRegionMonitoring,
         {{kTPConnectionMessageSubscribeKey, Kind::Bool}, {kTPConnectionMessageNameKey, Kind::String},
          {kTPConnectionMessageNotifyOnEntryKey, Kind::Bool}, {kTPConnectionMessageNotifyOnExitKey, Kind::Bool},
          {kTPConnectionMessageRegionTypeKey, Kind::Int}, {kTPConnectionMessageLatitudeKey, Kind::Real},
          {kTPConnectionMessageLongitudeKey, Kind::Real}, {kTPConnectionMessageRadiusKey, Kind::Real}},
         false},
        {"region state", [](TPClientRef c) { TPClientRequestRegionState(c, &circle); },
         kTPConnectionMessageRegionState,
         {{kTPConnectionMessageNameKey, Kind::String}, {kTPConnectionMessageNotifyOnEntryKey, Kind::Bool},
          {kTPConnectionMessageNotifyOnExitKey, Kind::Bool}, {kTPConnectionMessageRegionTypeKey, Kind::Int},
          {kTPConnectionMessageLatitudeKey, Kind::Real}, {kTPConnectionMessageLongitudeKey, Kind::Real},
          {kTPConnectionMessageRadiusKey, Kind::Real}, {kTPConnectionMessageDesiredAccuracyKey, Kind::Real}},
         false},
        {"peer ranging", [&](TPClientRef c) { TPClientStartRangingToPeers(c, peers, 2.0); },
         kTPConnectionMessagePeerRanging,
         {{kTPConnectionMessageRangingPeersKey, Kind::Data}, {kTPConnectionMessageRangingPeerTimeoutKey, Kind::Real},
          {kTPConnectionMessageRangingPeerInitiatorKey, Kind::Bool}, {kTPConnectionMessageSubscribeKey, Kind::Bool}},
         false},
        {"purpose", [](TPClientRef c) { TPClientSetPurpose(c, "navigation"); }, kTPConnectionMessagePurpose,
         {{kTPConnectionMessagePurposeKey, Kind::String}}, true},
        {"persistent monitoring", [](TPClientRef c) { TPClientSetPersistentMonitoringEnabled(c, true); },
         kTPConnectionMessagePersistentMonitoringEnabled, {{kTPConnectionMessageEnabledKey, Kind::Int}}, true},
        {"location prompts", [](TPClientRef c) { TPClientSetAllowsLocationPrompts(c, true); },
         kTPConnectionMessageAllowsLocationPrompts, {{kTPConnectionMessageEnabledKey, Kind::Int}}, true},
        {"show prompt", [](TPClientRef c) { TPClientShowLocationPrompt(c, true); },
         kTPConnectionMessageShowLocationPrompt, {{kTPConnectionMessageEnabledKey, Kind::Int}}, false},
        {"activity type", [](TPClientRef c) { TPClientSetActivityType(c, 2); }, kTPConnectionMessageActivityType,
         {{kTPConnectionMessageActivityTypeKey, Kind::Int}}, true},
        {"pauses", [](TPClientRef c) { TPClientSetPausesLocationUpdatesAutomatically(c, false); },
         kTPConnectionMessagePausesLocationUpdatesAutomatically,
         {{kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, Kind::Int}}, true},
        {"allow deferred", [](TPClientRef c) { TPClientAllowDeferredLocationUpdates(c, 100.0, 60.0); },
         kTPConnectionMessageBatch,
         {{kTPConnectionMessageBatchAllowedKey, Kind::Bool}, {kTPConnectionMessageBatchDistanceKey, Kind::Real},
          {kTPConnectionMessageBatchTimeoutKey, Kind::Real}},
         false},
        {"disallow deferred", [](TPClientRef c) { TPClientDisallowDeferredLocationUpdates(c); },
         kTPConnectionMessageBatch, {{kTPConnectionMessageBatchAllowedKey, Kind::Bool}}, false},
        {"map correction", [](TPClientRef c) { TPClientSetAllowsMapCorrection(c, true); },
         kTPConnectionMessageAllowsMapCorrection, {{kTPConnectionMessageAllowsMapCorrectionKey, Kind::Int}}, true},
        {"location client", [](TPClientRef c) { TPClientRegisterAsLocationClient(c); },
         kTPConnectionMessageRegisterAsLocationClient, {}, true},
        {"vehicle speed", [](TPClientRef c) { TPClientStartVehicleSpeedUpdates(c); },
         kTPConnectionMessageVehicleSpeed, {{kTPConnectionMessageSubscribeKey, Kind::Bool}}, true},
        {"vehicle heading", [](TPClientRef c) { TPClientStopVehicleHeadingUpdates(c); },
         kTPConnectionMessageVehicleHeading, {{kTPConnectionMessageSubscribeKey, Kind::Bool}}, true},
    };
    // Sent by the client itself, or only where the platform offers the service.
    std::set<std::string> sentNames = {kTPConnectionMessageUUID, kTPConnectionMessageRegistration,
                                       kTPConnectionMessageWatchdog, kTPConnectionMessageSignificantLocationChange,
                                       kTPConnectionMessageRanging};
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Ties the row to the table first. With the payload check below, which ties the client to
        // the row, this shows that the client and the table agree.
        expectDescribedByTable(row.message, row.keys, row.cached);
        sentNames.insert(row.message);
        // Counts first because replays from earlier rows are still recorded. In the "stop
        // location" row the replayed start is already there, so before is 1 and the wait is for a
        // second message; waiting for one would return at once with the start's payload.
        size_t before = service_.count(row.message);
        row.call(client_);
        ASSERT_TRUE(service_.waitFor(row.message, before + 1));
        TPNameValuePair payload = service_.last(row.message).payload;
        // Equal size, together with each listed key being found below, rules out extra keys in the
        // payload.
        EXPECT_EQ(payload.size(), static_cast<long>(row.keys.size()));
        for (const auto& [key, kind] : row.keys) {
            SCOPED_TRACE(key);
            TPObjectRef value;
            ASSERT_TRUE(payload.get(key, value));
            EXPECT_EQ(kindOf(value), kind);
        }
        // Clears the service's record, so a non-zero count on the next line can only come from the
        // replay.
        reconnect();
        EXPECT_EQ(service_.count(row.message) > 0, row.cached);
    }
    // Every message the table gives clients is one the client sends.
    for (const TPProtocolMessage& message : TPProtocolMessages())
        if (message.toDaemon()) {
            // Completes the check in the other direction: a request added to the table fails here
            // until it gets a row above or a place in the initial set.
            EXPECT_TRUE(sentNames.count(message.name)) << message.name;
        }
}

// The client turns exactly the messages the table says the daemon sends into
// events; the agent request alone has a handler of its own instead.
TEST(TPClientMessageEvents, AnEventForEachMessageTheDaemonSends) {
    // Needs no client or service, since the mapping from name to event is a plain lookup; hence
    // TEST without the fixture.
    for (const TPProtocolMessage& message : TPProtocolMessages()) {
        SCOPED_TRACE(message.name);
        TPClientEvent event = -1;
        // A message that travels both ways still counts as delivered, because only the direction
        // to the client is asked for.
        const bool delivered = message.toClient() && std::strcmp(message.name, kTPConnectionMessageRequireAgent) != 0;
        EXPECT_EQ(TPClientDetail::eventOfMessage(message.name, &event), delivered);
    }
    // An unknown name yields false, here even with no place to store an event.
    EXPECT_FALSE(TPClientDetail::eventOfMessage("kTPConnectionMessageNoSuchMessage", nullptr));
}

// Monitored regions are replayed one by one: the ones still monitored, not a
// stopped one nor one the daemon refused.
TEST_F(TPClientRequestsTest, MonitoredRegionsAreReplayedPerRegion) {
    // Three regions that start out alike and end differently: one left alone, one stopped by the
    // client, one refused by the daemon. Only the first may survive the reconnect.
    const TPClientRegion kept = circularRegion("kept"), stopped = circularRegion("stopped"),
                         refused = circularRegion("refused");
    for (const TPClientRegion* region : {&kept, &stopped, &refused}) ASSERT_TRUE(TPClientStartMonitoringRegion(client_, region));
    ASSERT_TRUE(TPClientStopMonitoringRegion(client_, &stopped));
    // Three starts and one stop make four messages. Waiting for all of them ensures the service
    // has seen every request before it answers with the refusal.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegionMonitoring, 4));
    // The refusal identifies its region by name and type alone. It carries no coordinates or
    // radius, so dropping the region must not depend on decoding a complete one.
    TPNameValuePair error;
    error.set(kTPConnectionMessageNameKey, "refused");
    error.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
    error.set(kTPConnectionMessageErrorKey, 5);
    // Waits for the error event, so the refusal has reached the client before the connection is
    // dropped.
    deliver(kTPConnectionMessageRegionMonitoringError, error);
    reconnect();
    std::set<std::string> replayed;
    // Counts only monitoring messages with the subscribe flag set; an unsubscribe sent for a
    // region would not make it look replayed.
    for (const auto& r : service_.received()) {
        std::string name;
        bool subscribe = false;
        if (r.name == kTPConnectionMessageRegionMonitoring && r.payload.get(kTPConnectionMessageNameKey, name) &&
            r.payload.get(kTPConnectionMessageSubscribeKey, subscribe) && subscribe)
            replayed.insert(name);
    }
    EXPECT_EQ(replayed, std::set<std::string>{"kept"});
}

TEST_F(TPClientRequestsTest, LocationAndHeadingValues) {
    // Values unlike those in the table of requests (65, 7.5), so that the checks below cover what
    // is sent and not just its kind.
    TPClientStartLocationUpdatesWithDynamicAccuracyReductionAndAlteredAccessoryLocations(client_, 65, true, true, 7.5);
    TPClientStartHeadingUpdates(client_, 2, -5.0);
    // Both requests must have arrived before last() is asked for them.
    flush();
    auto location = service_.last(kTPConnectionMessageLocation).payload;
    int accuracy = 0;
    double filter = 0;
    bool reduction = false;
    EXPECT_TRUE(location.get(kTPConnectionMessageDesiredAccuracyKey, accuracy));
    EXPECT_TRUE(location.get(kTPConnectionMessageDistanceFilterKey, filter));
    EXPECT_TRUE(location.get(kTPConnectionMessageDynamicAccuracyReductionKey, reduction));
    EXPECT_EQ(accuracy, 65);
    EXPECT_EQ(filter, 7.5);
    EXPECT_TRUE(reduction);
    double headingFilter = 0;
    EXPECT_TRUE(service_.last(kTPConnectionMessageHeading).payload.get(kTPConnectionMessageHeadingFilterKey,
                                                                        headingFilter));
    // The filter was given as -5.0; a negative filter goes out as -1.0.
    EXPECT_EQ(headingFilter, -1.0);

    // Starting twice and stopping once: the replay carries the unsubscribe.
    TPClientStartLocationUpdates(client_, 100, 1.0);
    // Location was started at the top of the test and again just above, yet one stop is enough:
    // starts are not counted, and the latest request replaces the earlier ones in the cache.
    TPClientStopLocationUpdates(client_);
    reconnect();
    auto received = service_.received();
    // Guards the index on the next line.
    ASSERT_GE(received.size(), 2u);
    // Registration is the second message on the new connection, with one other ahead of it.
    EXPECT_EQ(received[1].name, kTPConnectionMessageRegistration);
    // Starts out true so that a missing key cannot pass for an unsubscribe.
    bool subscribe = true;
    EXPECT_TRUE(service_.last(kTPConnectionMessageLocation).payload.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_FALSE(subscribe);
}

// A type that is neither circular nor beacon is accepted, but only the keys common to all regions
// go out. The circular attributes are filled in here and must still be left out of the payload.
TEST_F(TPClientRequestsTest, RegionKeysByType) {
    TPClientRegion other = circularRegion("odd");
    other.type = 2;
    ASSERT_TRUE(TPClientStartMonitoringRegion(client_, &other));
    flush();
    auto payload = service_.last(kTPConnectionMessageRegionMonitoring).payload;
    EXPECT_EQ(payload.size(), 5);  // subscribe, name, two flags, type
    EXPECT_FALSE(TPClientStartMonitoringRegion(client_, nullptr));
}

// An unsupported call has to return false and leave no trace at the service. The results are
// checked one by one, and the silence once for all of them at the end.
TEST_F(TPClientRequestsTest, CapabilityChecksRefuseWithoutSending) {
    // This platform offers circular monitoring and peer ranging only.
    TPClientRegion beacon = beaconRegion("b", true);
    EXPECT_FALSE(TPClientStartMonitoringRegion(client_, &beacon));
    EXPECT_FALSE(TPClientStopMonitoringRegion(client_, &beacon));
    EXPECT_FALSE(TPClientRequestRegionState(client_, &beacon));
    EXPECT_TRUE(log_.contains("Fence: TPClientRequestRegionState, unsupported fence type\n"));
    EXPECT_FALSE(TPClientSetRangedRegions(client_, &beacon, 1, true));
    EXPECT_FALSE(TPClientStartMonitoringSignificantLocationChanges(client_));
    EXPECT_FALSE(TPClientStopMonitoringSignificantLocationChanges(client_));
    EXPECT_FALSE(TPClientStartMonitoringSignificantLocationChanges(nullptr));
    // Without this the zero counts below would prove little, as a message might still be on its
    // way.
    flush();
    for (const char* name : {kTPConnectionMessageRegionMonitoring, kTPConnectionMessageRegionState,
                             kTPConnectionMessageRanging, kTPConnectionMessageSignificantLocationChange})
        EXPECT_EQ(service_.count(name), 0u) << name;
}

TEST_F(TPClientRequestsTest, PurposeComesFromTheLastSetWhenTheBundleHasNone) {
    EXPECT_EQ(TPClientGetPurpose(client_), nullptr);
    TPClientSetPurpose(client_, "to find you");
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_NE(TPClientGetPurpose(client_), nullptr);
    EXPECT_EQ(TPClientGetPurpose(client_)->str(), "to find you");
}

// ---- Getters ----

TEST_F(TPClientRequestsTest, GetLocationChoosesBetweenLocationAndSignificantChange) {
    TPClientLocation out;
    EXPECT_FALSE(TPClientGetLocation(client_, &out));
    EXPECT_FALSE(TPClientGetLocation(client_, nullptr));
    // Makes a record that can be recognised by its timestamp. A negative accuracy marks it as
    // invalid.
    auto record = [](double ts, double accuracy) {
        TPClientLocation r = kTPClientLocationInvalid;
        r.horizontalAccuracy = accuracy;
        r.timestamp = ts;
        r.coordinate = {ts, ts};
        return r;
    };
    auto payload = [](const TPClientLocation& r) {
        TPNameValuePair p;
        TPClientEncodeLocationPayload(&r, p);
        return p;
    };
    struct Row {
        const char* label;
        TPClientLocation location, change;
        bool expected;
        double timestamp;
    };
    // In "location invalid" the location is newer (40 against 30) but has accuracy -1, so the
    // change at 30 is returned: validity goes before age. With both invalid the getter fails, and
    // the last column is not used.
    const Row rows[] = {
        {"location newer", record(20, 5), record(10, 5), true, 20},
        {"equal: the change", record(10, 5), record(10, 50), true, 10},
        {"change newer", record(10, 5), record(30, 5), true, 30},
        {"location invalid", record(40, -1), record(30, 5), true, 30},
        {"both invalid", record(40, -1), record(30, -1), false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Both records are sent for each row and replace those of the row before. Even an invalid
        // one raises an event, which deliver waits for.
        deliver(kTPConnectionMessageLocation, payload(row.location));
        deliver(kTPConnectionMessageSignificantLocationChange, payload(row.change));
        // Fills the output with a pattern and keeps a copy, so that a failed call can be shown to
        // have left it untouched.
        std::memset(&out, 0x11, sizeof out);
        TPClientLocation before = out;
        ASSERT_EQ(TPClientGetLocation(client_, &out), row.expected);
        if (row.expected) {
            // The unary plus yields a temporary, so the macro binds to a copy of the field instead
            // of a reference into the record. The other comparisons of this form do the same.
            EXPECT_EQ(+out.timestamp, +row.timestamp);
            // Only the tie has timestamp 10. Both of its records carry that time, so the accuracy
            // of 50 is what shows that the change was chosen.
            if (row.timestamp == 10) {
                EXPECT_EQ(+out.horizontalAccuracy, 50);
            }
        } else {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
        }
    }
}

// Matched and raw fields hold different values throughout, so each check reveals which set the
// getter returned.
TEST_F(TPClientRequestsTest, FitnessActivityUsesTheRawFieldsUnlessMatched) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.horizontalAccuracy = 5;
    r.coordinate = {10, 20};
    r.rawCoordinate = {1, 2};
    r.course = 45;
    r.rawCourse = 50;
    r.referenceFrame = 1;
    r.rawReferenceFrame = 2;
    TPNameValuePair p;
    TPClientEncodeLocationPayload(&r, p);
    TPClientSetActivityType(client_, 3);
    TPClientLocation out;

    deliver(kTPConnectionMessageLocation, p);  // no "IsFitnessMatch": the matched values
    ASSERT_TRUE(TPClientGetLocation(client_, &out));
    EXPECT_EQ(+out.coordinate.latitude, 10);

    // The same record with the flag now present and false. The raw values take over together:
    // coordinate {1, 2} for {10, 20}, course 50 for 45 and reference frame 2 for 1.
    p.set("IsFitnessMatch", false);
    deliver(kTPConnectionMessageLocation, p);
    ASSERT_TRUE(TPClientGetLocation(client_, &out));
    EXPECT_EQ(+out.coordinate.latitude, 1);
    EXPECT_EQ(+out.coordinate.longitude, 2);
    EXPECT_EQ(+out.course, 50);
    EXPECT_EQ(+out.referenceFrame, 2);
}

TEST_F(TPClientRequestsTest, HeadingRotationCalibrationAndShortData) {
    // The orientation given here (2) decides how headings are rotated when they are read back.
    ASSERT_TRUE(TPClientStartHeadingUpdates(client_, 2, 1.0));
    TPClientHeading heading{};
    heading.magneticHeading = 270;
    // A negative true heading means there is none and must come back as -1. Rotating it like the
    // magnetic one would give 179.
    heading.trueHeading = -1;
    heading.accuracy = -1;
    auto payload = [](const TPClientHeading& h, size_t size) {
        TPNameValuePair p;
        p.set(kTPConnectionMessageHeadingDataKey, TPObjectRef(TPData::create(&h, size)));
        return p;
    };
    // The accuracy of -1 set above is what brings the extra calibration event, so two events have
    // to be awaited.
    deliver(kTPConnectionMessageHeading, payload(heading, sizeof heading), 2);  // calibration, then heading
    auto events = recorder_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kTPClientEventHeadingCalibration);
    EXPECT_EQ(events[1].event, kTPClientEventHeading);
    TPClientHeading out{};
    ASSERT_TRUE(TPClientGetHeading(client_, &out));
    // Rotated by half a turn: 270 + 180 = 450, which wraps to 90.
    EXPECT_EQ(+out.magneticHeading, 90);
    EXPECT_EQ(+out.trueHeading, -1);

    deliver(kTPConnectionMessageHeading, payload(heading, sizeof heading));
    // A second heading of the same poor accuracy raises no further calibration event.
    EXPECT_EQ(recorder_.count(kTPClientEventHeadingCalibration), 1u);

    // Orientation 5 keeps the 180-degree offset; short data is ignored.
    TPClientStartHeadingUpdates(client_, 5, 1.0);
    // The short heading must cause no event, so deliver cannot be used to wait for it. Instead a
    // status message is sent after it; once that one's event is in, the heading has been dealt
    // with too. The total may grow by one, not by two.
    size_t before = recorder_.events().size();
    service_.send(kTPConnectionMessageHeading, payload(heading, 87));
    flush();
    deliver(kTPConnectionMessageAuthorizationStatus, TPNameValuePair());
    EXPECT_EQ(recorder_.events().size(), before + 1);
    ASSERT_TRUE(TPClientGetHeading(client_, &out));
    // The last complete heading is still the one returned, and 270 reads as 90 here as well.
    EXPECT_EQ(+out.magneticHeading, 90);

    TPClientStopHeadingUpdates(client_);
    // After a stop the getter still succeeds, but it hands out an invalid record, with accuracy
    // and timestamp at -1, in place of the old heading.
    ASSERT_TRUE(TPClientGetHeading(client_, &out));
    EXPECT_EQ(out.accuracy, -1);
    EXPECT_EQ(+out.timestamp, -1);
}

TEST_F(TPClientRequestsTest, RegionGettersDecodeTheirPayloads) {
    // A beacon, type 0, although this platform refuses to monitor beacons: decoding does not
    // depend on that capability. The entry flag is left out, and the region still decodes.
    TPNameValuePair beacon;
    beacon.set(kTPConnectionMessageNameKey, "door");
    beacon.set(kTPConnectionMessageRegionTypeKey, 0);
    beacon.set(kTPConnectionMessageNotifyOnExitKey, true);
    beacon.set(kTPConnectionMessageProximityUUIDKey, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    beacon.set(kTPConnectionMessageRegionDefinitionKey, 3);
    beacon.set(kTPConnectionMessageMajorKey, static_cast<uint16_t>(7));
    beacon.set(kTPConnectionMessageMinorKey, static_cast<uint16_t>(9));
    // Copied before the status is added, so beacon can serve again for the delayed response below.
    TPNameValuePair state = beacon;
    state.set(kTPConnectionMessageStatusKey, 1);
    deliver(kTPConnectionMessageRegionState, state);
    TPClientRegion region{};
    int value = -1;
    ASSERT_TRUE(TPClientGetRegionState(client_, &region, &value));
    EXPECT_EQ(value, 1);
    EXPECT_STREQ(region.identifier, "door");
    EXPECT_EQ(region.type, 0);
    EXPECT_TRUE(region.notifyOnExit);
    EXPECT_STREQ(region.beaconAttributes.proximityUUID, "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    EXPECT_EQ(region.beaconAttributes.major, 7);
    EXPECT_EQ(region.beaconAttributes.minor, 9);
    EXPECT_EQ(region.beaconAttributes.definitionMask, 3);

    // Region event with a nested location; alternate region; missing fields.
    TPNameValuePair circle;
    // Longer than the identifier can hold; the decoded name is cut to 511 characters plus the
    // terminator instead of being rejected.
    circle.set(kTPConnectionMessageNameKey, std::string(600, 'x'));
    circle.set(kTPConnectionMessageRegionTypeKey, 1);
    circle.set(kTPConnectionMessageLatitudeKey, 1.5);
    circle.set(kTPConnectionMessageLongitudeKey, 2.5);
    circle.set(kTPConnectionMessageRadiusKey, 30.0);
    TPNameValuePair event = circle;
    event.set(kTPConnectionMessageEventKey, 2);
    TPClientLocation fix = kTPClientLocationInvalid;
    fix.horizontalAccuracy = 3;
    TPNameValuePair nested;
    TPClientEncodeLocationPayload(&fix, nested);
    // The fix travels as a payload inside the event's payload, in the same encoding as a location
    // message of its own.
    event.set(kTPConnectionMessageLocationKey, nested);
    deliver(kTPConnectionMessageRegionMonitoring, event);
    TPClientLocation location{};
    ASSERT_TRUE(TPClientGetRegionEvent(client_, &region, &value, &location));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(std::strlen(region.identifier), 511u);
    EXPECT_EQ(region.circularAttributes.radius, 30.0);
    EXPECT_EQ(+location.horizontalAccuracy, 3);

    // The main region is a beacon and the alternate a circle, so the type check at the end shows
    // that the alternate was read from its own nested payload.
    TPNameValuePair delayed = beacon;
    delayed.set(kTPConnectionMessageAlternateRegionKey, circle);
    deliver(kTPConnectionMessageRegionMonitoringResponseDelayed, delayed);
    TPClientRegion alternate{};
    bool hasAlternate = false;
    ASSERT_TRUE(TPClientGetRegionResponseDelayed(client_, &region, &hasAlternate, &alternate));
    EXPECT_TRUE(hasAlternate);
    EXPECT_EQ(alternate.type, 1);

    // A circle needs its radius. The event is still delivered, as deliver confirms, but the getter
    // rejects the incomplete region even though the error code is present.
    TPNameValuePair broken = circle;
    broken.clear(kTPConnectionMessageRadiusKey, -1);
    broken.set(kTPConnectionMessageErrorKey, 4);
    deliver(kTPConnectionMessageRegionMonitoringError, broken);
    TPClientError error;
    EXPECT_FALSE(TPClientGetRegionError(client_, &region, &error));
    EXPECT_FALSE(TPClientGetRegionSetupCompleted(client_, &region));  // never received
}

TEST_F(TPClientRequestsTest, FlagAndRecordGetters) {
    TPClientError error;
    // Non-zero filling, so that the zeros found in reserved below must have been written by the
    // getter.
    std::memset(&error, 0x55, sizeof error);
    deliver(kTPConnectionMessageError, [] {
        TPNameValuePair p;
        p.set(kTPConnectionMessageErrorKey, 17);
        return p;
    }());
    ASSERT_TRUE(TPClientGetError(client_, &error));
    EXPECT_EQ(error.error, 17);
    for (uint8_t b : error.reserved) EXPECT_EQ(b, 0);

    bool paused = false, override = false;
    // Asked before any such message has arrived: the call fails and says so in the log.
    EXPECT_FALSE(TPClientGetAutopauseState(client_, &paused, &override));
    EXPECT_TRUE(log_.contains("Invalid call to TPClientGetAutopauseState\n"));
    TPNameValuePair autopause;
    autopause.set(kTPConnectionMessageAutopauseStatusKey, true);
    // Only one of the two keys is set. The event still comes, but the getter calls the message
    // malformed; it succeeds once the override key is added as well.
    deliver(kTPConnectionMessageAutopauseStatus, autopause);
    EXPECT_FALSE(TPClientGetAutopauseState(client_, &paused, &override));
    EXPECT_TRUE(log_.contains("malformed kTPConnectionMessageAutopauseStatus message\n"));
    autopause.set(kTPConnectionMessageAutopauseOverrideKey, true);
    deliver(kTPConnectionMessageAutopauseStatus, autopause);
    ASSERT_TRUE(TPClientGetAutopauseState(client_, &paused, &override));
    EXPECT_TRUE(paused && override);

    bool success = false;
    deliver(kTPConnectionMessageBatch, [] {
        TPNameValuePair p;
        // An error of -1 stands for success in a batch result.
        p.set(kTPConnectionMessageErrorKey, -1);
        return p;
    }());
    ASSERT_TRUE(TPClientGetBatchResult(client_, &success, &error));
    EXPECT_TRUE(success);

    // Twenty distinct bytes, four more than are compared below: surplus data is accepted and the
    // first 16 bytes are taken.
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
    TPNameValuePair speed;
    speed.set(kTPConnectionMessageVehicleSpeedKey, TPObjectRef(TPData::create(bytes, 20)));
    deliver(kTPConnectionMessageVehicleSpeed, speed);
    TPClientVehicleSpeed vehicle{};
    ASSERT_TRUE(TPClientGetVehicleSpeed(client_, &vehicle));
    EXPECT_EQ(std::memcmp(vehicle.bytes, bytes, 16), 0);
    TPNameValuePair shortHeading;
    // One byte less than 16. Unlike surplus data, data that is too short makes the getter fail.
    shortHeading.set(kTPConnectionMessageVehicleHeadingKey, TPObjectRef(TPData::create(bytes, 15)));
    deliver(kTPConnectionMessageVehicleHeading, shortHeading);
    TPClientVehicleHeading vehicleHeading{};
    EXPECT_FALSE(TPClientGetVehicleHeading(client_, &vehicleHeading));
}

}  // namespace
