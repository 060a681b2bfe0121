// The C client against a stand-in registration service in a private runtime
// directory: registration, delivery on the creating thread's run loop, the
// delivery bound, invalidation, replay after an interruption, and the
// getters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstring>
#include <thread>

#include "Client/TPClient.h"
#include "Client/TPClientInternal.h"
#include "Testing/TPClientTestSupport.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Log/TPConsoleLog.h"
#include "System/Notification/TPNotificationCenter.h"

namespace {

// Only latitude and timestamp vary, so tests use the latitude as a serial number to tell which fix
// a callback saw.
TPClientLocation sampleLocation(double latitude, double timestamp) {
    // Starting from a complete constant gives the fields not assigned below a defined value, which
    // the byte-for-byte comparison in the first test relies on.
    TPClientLocation record = kTPClientLocationInvalid;
    record.suitability = 7;
    record.coordinate = {latitude, 2.3522};
    record.horizontalAccuracy = 5.0;
    record.altitude = 35.0;
    record.verticalAccuracy = 3.0;
    record.speed = 1.5;
    record.course = 90.0;
    record.timestamp = timestamp;
    record.confidence = 68;
    record.type = 1;
    record.floor = 2;
    record.integrity = 50;
    return record;
}

// Built with the library's own encoder rather than by hand, so the tests send the layout that the
// client code itself produces.
TPNameValuePair locationPayload(const TPClientLocation& record) {
    TPNameValuePair payload;
    TPClientEncodeLocationPayload(&record, payload);
    return payload;
}

TPNameValuePair intPayload(const char* key, int value) {
    TPNameValuePair payload;
    payload.set(key, value);
    return payload;
}

class TPClientTest : public TPClientTestFixture {
protected:
    void SetUp() override {
        TPClientTestFixture::SetUp();
        ASSERT_TRUE(service_.start());
    }
    void TearDown() override {
        // Clients are released on the thread whose run loop they were created on, so this has to
        // come before thread_.join(). The service stops last, when none of the listed clients is
        // left to see the connection go.
        for (TPClientRef client : clients_) thread_.perform([client] { TPClientRelease(client); });
        clients_.clear();
        thread_.join();
        service_.stop();
        TPClientTestFixture::TearDown();
    }

    // A client created on thread_ (which runs its run loop), registered with
    // the service.
    TPClientRef create(const char* identifier = "com.example.app", const char* path = nullptr,
                       TPClientTestThread* on = nullptr) {
        // Passing `on` puts the client on another thread's run loop. Such a client must not stay
        // in clients_, because TearDown releases everything there on thread_, and a local test
        // thread is gone by then.
        TPClientRef client = TPClientTestCreate(on ? *on : thread_, recorder_, identifier, path);
        if (client) clients_.push_back(client);
        return client;
    }

    // Sends `name` and waits until the callback has seen `event` once more.
    bool deliver(const std::string& name, const TPNameValuePair& payload, TPClientEvent event) {
        // The count is taken before sending. Taken afterwards, it could already include the new
        // event, and the wait for one more would run out.
        size_t before = recorder_.count(event);
        // A send that reached no connection returns 0; failing at once spares the test a wait for
        // an event that cannot come.
        if (service_.send(name, payload) == 0) return false;
        return recorder_.waitFor(event, before + 1);
    }

    TPFakeRegistrationService service_;
    TPClientTestThread thread_;
    TPClientEventRecorder recorder_;
    // Clients still owed a release by TearDown, in order of creation.
    std::vector<TPClientRef> clients_;
};

TEST_F(TPClientTest, RegistersAndDeliversEventsOnTheCreatingThread) {
    TPClientRef client = create("com.example.app", "/opt/example");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    auto all = service_.received();
    // Two messages are the least expected, since the UUID has to come ahead of the registration.
    // Others, such as the watchdog, may have arrived already, so the count is not exact.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].name, kTPConnectionMessageUUID);
    std::string uuid;
    EXPECT_TRUE(all[0].payload.get(kTPConnectionMessageUUIDKey, uuid));
    // The text form of a UUID is 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(uuid.size(), 36u);
    auto registration = service_.last(kTPConnectionMessageRegistration);
    std::string identifier, path;
    EXPECT_TRUE(registration.payload.get(kTPConnectionMessageBundleIdentifierKey, identifier));
    EXPECT_TRUE(registration.payload.get(kTPConnectionMessageBundlePathKey, path));
    EXPECT_EQ(identifier, "com.example.app");
    EXPECT_EQ(path, "/opt/example");
    // The watchdog's first firing is at creation.
    EXPECT_TRUE(service_.waitFor(kTPConnectionMessageWatchdog));

    TPNameValuePair result;
    result.set("kTPConnectionMessageResultKey", 0);
    ASSERT_TRUE(deliver(kTPConnectionMessageRegistration, result, kTPClientEventRegistration));
    ASSERT_TRUE(deliver(kTPConnectionMessageAuthorizationStatus,
                        intPayload(kTPConnectionMessageStatusKey, kTPClientAuthorizationStatusAuthorized),
                        kTPClientEventAuthorizationStatus));
    // Starts at a value the service did not send, so a getter that returned true without writing
    // would be noticed.
    int status = -1;
    EXPECT_TRUE(TPClientGetAuthorizationStatus(client, &status));
    EXPECT_EQ(status, kTPClientAuthorizationStatusAuthorized);

    TPClientLocation sent = sampleLocation(48.8566, 700000000.0);
    ASSERT_TRUE(deliver(kTPConnectionMessageLocation, locationPayload(sent), kTPClientEventLocation));
    TPClientLocation got;
    // The junk fill makes any byte that the getter leaves unwritten show up in the memcmp below,
    // which compares the whole struct and not just the named fields.
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_TRUE(TPClientGetLocation(client, &got));
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);

    // Covers the registration, status and location events together: each callback must have run on
    // the thread that created the client.
    for (const auto& e : recorder_.events()) EXPECT_EQ(e.thread, thread_.id()) << "event " << e.event;
    EXPECT_TRUE(TPClientIsValid(client));
}

// Events are queued in the common modes, so a loop running in a mode of
// the common set (an application's tracking loop, say) still delivers them.
TEST_F(TPClientTest, EventsReachALoopRunningInACommonMode) {
    const std::string tracking = "com.example.tracking";
    // With false the thread does not run its loop by itself, so the only loop runs are the ones
    // made in the tracking mode below. Otherwise the default mode could deliver the event and the
    // test would prove nothing.
    TPClientTestThread other(false);
    TPClientRef client = create("com.example.app", nullptr, &other);
    ASSERT_NE(client, nullptr);
    clients_.pop_back();  // released on its own thread below
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // The mode joins the common set after the client was created, so delivery must not depend on
    // the set as it stood at creation.
    other.perform([&] { other.loop()->addCommonMode(tracking); });
    const size_t before = recorder_.count(kTPClientEventLocation);
    ASSERT_EQ(service_.send(kTPConnectionMessageLocation, locationPayload(sampleLocation(10.0, 1.0))), 1u);
    bool seen = false;
    other.perform([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The loop runs in slices of at most 0.1 s, with the count checked between them. The 5 s
        // limit turns a missing delivery into a failed check instead of a hang.
        while (!(seen = recorder_.count(kTPClientEventLocation) > before) && std::chrono::steady_clock::now() < end)
            other.loop()->runInMode(tracking, 0.1, true);
    });
    EXPECT_TRUE(seen);
    other.perform([client] { TPClientRelease(client); });
    other.join();
}

// A client made on a thread other than the main one tells the developer on
// the console that its thread must run a run loop.
TEST_F(TPClientTest, AClientOffTheMainThreadWritesTheRunLoopNotice) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The writer is installed just before the client is created and removed right after, so the
    // list holds little but the output of the creation. The mutex is needed because the client is
    // created on thread_ while the list is read on the test thread.
    TPConsoleLogSetWriter([&](int, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(text);
    });
    TPClientRef client = create();
    TPConsoleLogSetWriter({});
    ASSERT_NE(client, nullptr);
    char expected[128];
    // The client's address is part of the expected text, so a notice about another client would
    // not match.
    snprintf(expected, sizeof expected, "Terrapos: A location manager (%p) was created on a dispatch queue",
             static_cast<void*>(client));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                // rfind with position 0 can match only at the start of the line,
                                // which makes it a prefix test; the second search accepts the
                                // remaining words anywhere.
                                return l.rfind(expected, 0) == 0 &&
                                       l.find("other than the main thread") != std::string::npos;
                            }),
              1);
}

TEST_F(TPClientTest, PayloadCallbackGetsThePayloadWithTheEventKeyOnlyForPayloadEvents) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    // The payload callback takes the place of the plain one, hence the null from
    // TPClientGetCallback. It is set before the test sends its first message, so both events below
    // go through it.
    TPClientSetPayloadCallback(client, &TPClientEventRecorder::payloadCallback);
    EXPECT_EQ(TPClientGetCallback(client), nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    ASSERT_TRUE(deliver(kTPConnectionMessageLocation, locationPayload(sampleLocation(1, 2)), kTPClientEventLocation));
    TPNameValuePair region;
    region.set(kTPConnectionMessageNameKey, "home");
    region.set(kTPConnectionMessageRegionTypeKey, 1);
    ASSERT_TRUE(deliver(kTPConnectionMessageRegionState, region, kTPClientEventRegionState));
    auto events = recorder_.events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_NE(events[0].payload, nullptr);
    // The payload handed to the callback carries one entry that the service did not send: the
    // event key, holding the name of the message.
    auto key = events[0].payload->getAs<TPString>(kTPClientEventKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->str(), kTPConnectionMessageLocation);
    EXPECT_TRUE(events[0].payload->contains(kTPClientLocationPayloadLocationsKey));
    // A region state is raised through the same callback but with a null payload, so a payload
    // callback must check for null.
    EXPECT_EQ(events[1].payload, nullptr);
}

TEST_F(TPClientTest, EveryTableMessageRaisesItsEventAndUnknownNamesAreLogged) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // The event numbers are written out instead of using the constants, so a renumbering of the
    // enum fails here. Two messages share event 0: an ordinary location and a significant change.
    const std::pair<const char*, TPClientEvent> rows[] = {
        {kTPConnectionMessageRegistration, 1}, {kTPConnectionMessageError, 25},
        {kTPConnectionMessageLocation, 0}, {kTPConnectionMessageLocationUnavailable, 3},
        {kTPConnectionMessageRegionMonitoring, 20}, {kTPConnectionMessageRegionState, 21},
        {kTPConnectionMessageRegionMonitoringError, 22}, {kTPConnectionMessageRanging, 23},
        {kTPConnectionMessageRangingError, 24}, {kTPConnectionMessageRegionMonitoringResponseDelayed, 28},
        {kTPConnectionMessageRegionMonitoringSetupCompleted, 29},
        {kTPConnectionMessageSignificantLocationChange, 0}, {kTPConnectionMessageAuthorizationStatus, 27},
        {kTPConnectionMessageAutopauseStatus, 30}, {kTPConnectionMessageBatch, 31},
        {kTPConnectionMessageVehicleSpeed, 33}, {kTPConnectionMessageVehicleHeading, 34},
        {kTPConnectionMessagePeerRanging, 37}, {kTPConnectionMessagePeerRangingError, 38},
    };
    for (const auto& [name, event] : rows) {
        SCOPED_TRACE(name);
        // Empty payloads are enough to raise these events. deliver() waits for one more than the
        // current count, so the second row with event 0 needs a second event and is not satisfied
        // by the first.
        EXPECT_TRUE(deliver(name, TPNameValuePair(), event));
    }
    // Cleared so that the final check sees only what the unknown message caused. The log line is
    // awaited first because it shows that the client has handled the message; an empty recorder
    // before that would mean nothing.
    recorder_.clear();
    service_.send("kTPConnectionMessageBogus", TPNameValuePair());
    EXPECT_TRUE(TPWaitUntil(
        [&] { return log_.contains("Got unhandled message kTPConnectionMessageBogus from daemon\n"); }));
    EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(TPClientTest, NoIdentifierNoPathNoAgentRegistersWithAnEmptyPayload) {
    ASSERT_NE(create(nullptr, nullptr), nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    auto registration = service_.last(kTPConnectionMessageRegistration);
    // The registration still carries a dictionary, just one without entries, so the receiver need
    // not handle an absent payload.
    EXPECT_TRUE(registration.hasPayload);
    EXPECT_EQ(registration.payload.size(), 0);
}

TEST_F(TPClientTest, ProcessDefaultsFillInAndReplaceEachOther) {
    // Set before create(), because the null identifier and path are filled in from the defaults
    // for the registration that follows.
    TPClientSetDefaultEffectiveBundleIdentifier("com.example.default");
    ASSERT_NE(create(nullptr, nullptr), nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration, 1));
    std::string text;
    EXPECT_TRUE(service_.last(kTPConnectionMessageRegistration)
                    .payload.get(kTPConnectionMessageBundleIdentifierKey, text));
    EXPECT_EQ(text, "com.example.default");

    TPClientSetDefaultEffectiveBundlePath("/opt/default");
    ASSERT_NE(create(nullptr, nullptr), nullptr);
    // Waiting for two registrations makes sure that last() returns the second client's and not the
    // first one's again.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration, 2));
    auto second = service_.last(kTPConnectionMessageRegistration);
    // Setting a default path drops the default identifier set earlier. With both kept, the second
    // registration would carry the two keys.
    EXPECT_FALSE(second.payload.contains(kTPConnectionMessageBundleIdentifierKey));
    EXPECT_TRUE(second.payload.get(kTPConnectionMessageBundlePathKey, text));
    EXPECT_EQ(text, "/opt/default");
}

TEST_F(TPClientTest, ContextRetainWithoutReleaseIsDropped) {
    static int retains = 0;
    TPClientContext context{};
    context.retain = [](const void* info) -> const void* {
        ++retains;
        return info;
    };
    // Allocated directly instead of through create(), so this client is not in clients_ and the
    // test releases it itself.
    TPClientRef client = TPClientAllocate(nullptr, nullptr, &context);
    // A retain without its release could never be balanced, so neither is used: the callback is
    // not called even once, and the log names both pointers.
    EXPECT_EQ(retains, 0);
    char expected[160];
    snprintf(expected, sizeof expected, "non-matching retain (%p) and release (%p) functions in context, ignoring\n",
             reinterpret_cast<void*>(context.retain), static_cast<void*>(nullptr));
    EXPECT_EQ(log_.count(expected), 1u);
    TPClientRelease(client);
}

TEST_F(TPClientTest, MatchingRetainAndReleaseAreEachCalledOnce) {
    static int retains, releases;  // static for the capture-less callbacks; reset for --gtest_repeat
    retains = releases = 0;
    TPClientContext context{};
    context.retain = [](const void* info) -> const void* {
        ++retains;
        return info;
    };
    context.release = [](const void*) { ++releases; };
    TPClientRef client = create("com.example.app", nullptr);
    ASSERT_NE(client, nullptr);
    // The second client is created and released on thread_, like those of the fixture. perform()
    // returns after the block has run, so the counters can be read on the test thread afterwards.
    thread_.perform([&] {
        TPClientRef second = _TPClientCreateWithBundleIdentifierAndPath(nullptr, nullptr, &context, "x", nullptr);
        EXPECT_EQ(retains, 1);
        // TPClientRetain and TPClientRelease count references to the client, not to the context.
        // The context is retained once at creation and released with the last reference: releases
        // is 0 after the first TPClientRelease and 1 after the second.
        TPClientRetain(second);
        TPClientRelease(second);
        EXPECT_EQ(releases, 0);
        TPClientRelease(second);
    });
    EXPECT_EQ(releases, 1);
    char* description = TPClientCopyDescription(client);
    // Only the 12 characters of "<TPClient 0x" are compared, since the address after them differs
    // from run to run. The string belongs to the caller, hence the free().
    EXPECT_EQ(std::strncmp(description, "<TPClient 0x", 12), 0);
    free(description);
}

TEST_F(TPClientTest, InvalidationStopsEveryDeliveryIncludingQueuedOnes) {
    TPClientTimings quick;
    // The short delivery wait makes the late warning come quickly. The test uses that warning as
    // its sign that an event is waiting on the idle loop.
    quick.deliveryWait = 0.02;
    TPClientSetTimingsForTesting(&quick);
    TPClientTestThread idle(false);  // its run loop does not run yet
    TPClientRef client = create("com.example.app", nullptr, &idle);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    for (int i = 0; i < 3; ++i)
        service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, 3));
    // Three warnings mean that three events are held up at this point, so the invalidation below
    // has queued deliveries to stop, not just future ones.
    ASSERT_TRUE(TPWaitUntil(
        [&] { return log_.count("Location callback block not executed in a timely manner!\n") >= 3; }));
    TPClientInvalidate(client);
    EXPECT_FALSE(TPClientIsValid(client));
    // Requests on an invalidated client are refused with false.
    EXPECT_FALSE(TPClientStartLocationUpdates(client, 100, -1.0));
    // Whether this still reaches the dropped connection depends on how soon
    // the service notices; either way nothing may be delivered.
    (void)service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, 3));
    // Only now could the queued deliveries run. The two empty tasks with a pause between them give
    // the loop time to reach them before the recorder is checked.
    idle.startRunning();
    idle.perform([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle.perform([] {});
    EXPECT_TRUE(recorder_.events().empty());
    idle.perform([client] { TPClientRelease(client); });
    // The client was released on its own thread above, so TearDown must not find it here.
    clients_.clear();
}

// The backlog of a loop that does not run takes 11 events. Statuses 0 to 10 fill it, each with its
// own late warning; status 11, the twelfth, finds no room within the delivery wait and is
// discarded.
TEST_F(TPClientTest, TheTwelfthUndeliveredMessageIsDiscarded) {
    TPClientTimings quick;
    quick.deliveryWait = 0.005;
    TPClientSetTimingsForTesting(&quick);
    TPClientTestThread idle(false);
    TPClientRef client = create("com.example.app", nullptr, &idle);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    for (int i = 0; i < 12; ++i)
        service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, i));
    const std::string discarded = "Discarding message for event 27 because of too many unprocessed messages\n";
    ASSERT_TRUE(TPWaitUntil([&] { return log_.count(discarded) == 1; }));
    EXPECT_EQ(log_.count("Location callback block not executed in a timely manner!\n"), 11u);
    // The dropped event's payload is still readable.
    int status = -1;
    EXPECT_TRUE(TPClientGetAuthorizationStatus(client, &status));
    // Outside a callback the getter gives the newest payload received, here that of the discarded
    // message.
    EXPECT_EQ(status, 11);
    idle.startRunning();
    // Waiting for 11 shows that the queued events survive the overflow. The count is checked again
    // after the release, when a twelfth would have had its chance to appear.
    EXPECT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus, 11));
    for (const auto& e : recorder_.events()) EXPECT_EQ(e.thread, idle.id());
    idle.perform([client] { TPClientRelease(client); });
    clients_.clear();
    EXPECT_EQ(recorder_.count(kTPClientEventAuthorizationStatus), 11u);
}

// A callback that falls behind does not hold up the reading of messages: the
// client takes in a backlog at once (no per-event wait, no late warning while
// the delivery wait has not passed), and each callback then reads the payload
// of its own event, in order, not the newest one behind it.
TEST_F(TPClientTest, ABacklogIsReadAtOnceAndEachCallbackSeesItsOwnPayload) {
    TPClientTimings patient;
    // With 30 s a late warning cannot be due during the test, and a client that waited for each
    // event before reading the next would be plainly slow.
    patient.deliveryWait = 30.0;
    TPClientSetTimingsForTesting(&patient);
    TPClientTestThread idle(false);
    TPClientRef client = create("com.example.app", nullptr, &idle);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    std::vector<int> seen;
    // The hook calls the getter from within the callback, where it returns the payload of the
    // event being delivered. The same getter, called from the test thread further down, returns
    // the newest one, status 5.
    recorder_.setHook([&seen, client](TPClientEvent event) {
        int status = -1;
        if (event == kTPClientEventAuthorizationStatus && TPClientGetAuthorizationStatus(client, &status))
            seen.push_back(status);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i)
        service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, i));
    int status = -1;
    // Status 5 is the last one sent, so seeing it while the loop is still idle proves that all six
    // messages were read without one callback having run.
    ASSERT_TRUE(TPWaitUntil([&] { return TPClientGetAuthorizationStatus(client, &status) && status == 5; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // far below 6 delivery waits
    EXPECT_EQ(log_.count("Location callback block not executed in a timely manner!\n"), 0u);
    idle.startRunning();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus, 6));
    // The empty task lets the callback under way finish, so that seen, which the hook fills on the
    // idle thread, can be read here.
    idle.perform([] {});
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    recorder_.setHook(nullptr);
    idle.perform([client] { TPClientRelease(client); });
    clients_.clear();
}

// Locations are a stream: once the backlog of a stalled run loop is full, a
// new one replaces the newest still waiting instead of holding up the client
// queue (or being discarded), so the backlog ends with the newest fix; the
// other events all arrive, in order, and the replacing is logged once.
TEST_F(TPClientTest, AStalledLoopKeepsTheNewestLocationAndEveryOtherEvent) {
    TPClientTimings patient;
    patient.deliveryWait = 30.0;
    TPClientSetTimingsForTesting(&patient);
    TPClientTestThread idle(false);
    TPClientRef client = create("com.example.app", nullptr, &idle);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    std::vector<int> locations, statuses;
    // The hook sorts what each callback sees into two lists, because locations may be replaced
    // while statuses may not. Both lists are written on the idle thread only.
    recorder_.setHook([&, client](TPClientEvent event) {
        TPClientLocation fix;
        int status = -1;
        if (event == kTPClientEventLocation && TPClientGetLocation(client, &fix))
            locations.push_back(static_cast<int>(fix.coordinate.latitude));
        else if (event == kTPClientEventAuthorizationStatus && TPClientGetAuthorizationStatus(client, &status))
            statuses.push_back(status);
    });
    const int fixes = 60;
    for (int i = 0; i < fixes; ++i) {
        // The statuses go in early, while there is still room: fixes 0-2, status 3, fixes 3-5,
        // then status 6 as the eighth message. The later fixes are the ones that have to replace
        // each other.
        if (i == 3 || i == 6)
            service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, i));
        service_.send(kTPConnectionMessageLocation, locationPayload(sampleLocation(i, 1000.0 + i)));
    }
    TPClientLocation newest;
    // The loop must stay idle until fix 59 has been read. Started earlier, it would drain the
    // backlog and nothing would need replacing.
    ASSERT_TRUE(TPWaitUntil(
        [&] { return TPClientGetLocation(client, &newest) && newest.coordinate.latitude == fixes - 1; }));
    EXPECT_EQ(log_.count("Discarding message for event 0 because of too many unprocessed messages\n"), 0u);
    idle.startRunning();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus, 2));
    // The list is copied on the idle thread, where the hook writes it, so the two never touch it
    // at the same time. Polling is needed because the number of fixes that survive is not fixed,
    // only that the last one is 59.
    ASSERT_TRUE(TPWaitUntil([&] {
        std::vector<int> seen;
        idle.perform([&] { seen = locations; });
        return !seen.empty() && seen.back() == fixes - 1;
    }));
    recorder_.setHook(nullptr);
    // Sorted and without equal neighbours together mean strictly rising: no fix is delivered twice
    // or after a newer one.
    EXPECT_TRUE(std::is_sorted(locations.begin(), locations.end()));
    EXPECT_EQ(std::adjacent_find(locations.begin(), locations.end()), locations.end());  // each at most once
    // 60 fixes were sent, but no more than the 11 places of the backlog can be delivered.
    EXPECT_LE(locations.size(), 11u);
    EXPECT_EQ(statuses, (std::vector<int>{3, 6}));
    EXPECT_LE(log_.count("Callback falls behind: a waiting event 0 is replaced by a newer one\n"), 1u);  // once at most
    EXPECT_EQ(log_.count("Location callback block not executed in a timely manner!\n"), 0u);
    idle.perform([client] { TPClientRelease(client); });
    clients_.clear();
}

// Fixes are handled on the I/O thread while the client is idle; one that
// finds the client held by another thread (an application call under way)
// waits on the client queue instead, and every event still arrives once, in
// order.
TEST_F(TPClientTest, EventsArrivingWhileTheClientIsHeldElsewhereArriveInOrder) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // Status events are stored as -1 - status so that they cannot be mistaken for latitudes, which
    // are 0 or more here: status 4 becomes -5.
    std::vector<int> seen;  // latitudes of fixes, -1 - status of status events; on thread_
    recorder_.setHook([&seen, client](TPClientEvent event) {
        TPClientLocation fix;
        int status = -1;
        if (event == kTPClientEventLocation && TPClientGetLocation(client, &fix))
            seen.push_back(static_cast<int>(fix.coordinate.latitude));
        else if (event == kTPClientEventAuthorizationStatus && TPClientGetAuthorizationStatus(client, &status))
            seen.push_back(-1 - status);
    });
    auto sendFix = [&](int i) {
        return service_.send(kTPConnectionMessageLocation, locationPayload(sampleLocation(i, 1000.0 + i))) != 0;
    };
    // The first fix goes through while the client is free, so the test covers the change from
    // direct handling to waiting on the queue and not just the waiting.
    ASSERT_TRUE(sendFix(0));
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventLocation, 1));
    {
        // The test thread plays the application call that holds the client. The four messages sent
        // in this block cannot be handled until it ends.
        TPClientLock held(client);
        ASSERT_TRUE(sendFix(1));
        ASSERT_NE(service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, 4)),
                  0u);
        ASSERT_TRUE(sendFix(2));
        ASSERT_TRUE(sendFix(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them arrive while held
    }
    // Sent as soon as the lock is released, when the earlier messages may still be waiting. It
    // must not overtake them by being handled directly.
    ASSERT_TRUE(sendFix(5));
    // Five locations: fixes 0, 1, 2, 3 and 5. The number 4 was used for the status event.
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventLocation, 5));
    thread_.perform([] {});
    recorder_.setHook(nullptr);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, -5, 2, 3, 5}));
}

// A callback slower than the messages fill the backlog: the client waits for
// room instead of discarding, so every event arrives, in order.
TEST_F(TPClientTest, ASlowCallbackHoldsBackReadingAndLosesNothing) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    std::vector<int> seen;
    recorder_.setHook([&seen, client](TPClientEvent event) {
        int status = -1;
        if (event != kTPClientEventAuthorizationStatus || !TPClientGetAuthorizationStatus(client, &status)) return;
        seen.push_back(status);
        // At 5 ms for each callback the 40 messages need about 200 ms to deliver, far longer than
        // sending them takes, so the 11 places fill up while the loop is still making progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const int count = 40;
    for (int i = 0; i < count; ++i)
        service_.send(kTPConnectionMessageAuthorizationStatus, intPayload(kTPConnectionMessageStatusKey, i));
    // All 40 must arrive: the same overflow that discards an event on a stopped loop only delays
    // it when the loop keeps running.
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventAuthorizationStatus, count));
    thread_.perform([] {});
    recorder_.setHook(nullptr);
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log_.count("Discarding message for event 27 because of too many unprocessed messages\n"), 0u);
}

TEST_F(TPClientTest, AReconnectReplaysOnceAndAnInterruptionIsRaised) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // The subscription is made before the service goes away, so it is part of what the client has
    // to replay.
    ASSERT_TRUE(TPClientStartLocationUpdates(client, 100, 5.0));
    TPClientStartMonitoringRegion(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation));

    service_.stop();
    // Cleared while the service is down, so everything received from here on belongs to the new
    // connection and can be counted exactly.
    service_.clear();
    ASSERT_TRUE(service_.start());
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted));
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation));
    auto all = service_.received();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].name, kTPConnectionMessageUUID);
    EXPECT_EQ(all[1].name, kTPConnectionMessageRegistration);
    bool subscribe = false;
    // The replayed location message must ask for the subscription again; without it the restarted
    // service would not know that this client wants updates.
    EXPECT_TRUE(service_.last(kTPConnectionMessageLocation).payload.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_TRUE(subscribe);

    // Deliveries flow on the new connection.
    ASSERT_TRUE(deliver(kTPConnectionMessageLocation, locationPayload(sampleLocation(3, 4)), kTPClientEventLocation));
    // One replay: each cached message once.
    for (const char* name : {kTPConnectionMessageUUID, kTPConnectionMessageRegistration, kTPConnectionMessageLocation})
        EXPECT_EQ(service_.count(name), 1u) << name;
}

TEST_F(TPClientTest, ARepeatedRegionTransitionIsRaisedOnceUntilTheRegionIsMonitoredAnew) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // A region state message follows each row: once it is raised, the row's
    // event has been raised or dropped.
    auto send = [&](const char* id, int kind) {
        TPNameValuePair event;
        event.set(kTPConnectionMessageNameKey, id);
        event.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
        event.set(kTPConnectionMessageEventKey, kind);
        size_t states = recorder_.count(kTPClientEventRegionState);
        // Exactly one connection must take the message; otherwise a missing event could be
        // mistaken for one that was dropped as a repeat.
        ASSERT_EQ(service_.send(kTPConnectionMessageRegionMonitoring, event), 1u);
        ASSERT_TRUE(deliver(kTPConnectionMessageRegionState, TPNameValuePair(), kTPClientEventRegionState));
        ASSERT_EQ(recorder_.count(kTPClientEventRegionState), states + 1);
    };
    // The last transition is kept for each region: "a" entering twice is raised once, "b" entering
    // does not disturb "a", and "a" may enter again only after its exit.
    struct Row {
        const char* id;
        int kind;  // 0 entry, 1 exit
        bool raised;
    } rows[] = {
        {"a", 0, true}, {"a", 0, false}, {"b", 0, true}, {"a", 1, true}, {"a", 1, false}, {"a", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " " + std::to_string(row.kind));
        size_t before = recorder_.count(kTPClientEventRegion);
        send(row.id, row.kind);
        EXPECT_EQ(recorder_.count(kTPClientEventRegion), before + (row.raised ? 1 : 0));
    }
    // Monitoring "a" anew: its next entry is news again.
    TPClientRegion region{};
    std::snprintf(region.identifier, sizeof region.identifier, "a");
    region.type = kTPClientRegionTypeCircular;
    region.circularAttributes.center = {48.2, 16.4};
    region.circularAttributes.radius = 100.0;
    // The last row left "a" entered, so another entry would be dropped as a repeat. Starting to
    // monitor it again clears that memory, and the same message is raised.
    TPClientStartMonitoringRegion(client, &region);
    size_t before = recorder_.count(kTPClientEventRegion);
    send("a", 0);
    EXPECT_EQ(recorder_.count(kTPClientEventRegion), before + 1);
}

// A connection lost while the service stays (no start notice): the client
// registers again on its own, and raises the interruption event after that.
TEST_F(TPClientTest, TheInterruptionEventFollowsTheNewRegistration) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // (The wait is shorter than the fixture's delivery wait, after which a
    // blocked event would let the registration through anyway.)
    std::atomic<int> registeredBeforeEvent{-1};
    recorder_.setHook([&](TPClientEvent event) {
        if (event != kTPClientEventInterrupted || registeredBeforeEvent != -1) return;
        // The callback stays blocked here until the service has seen the registration. If the
        // client registered only after the callback returned, this wait would run out and store 0.
        registeredBeforeEvent = service_.waitFor(kTPConnectionMessageRegistration, 1, 3.0) ? 1 : 0;
    });
    // Forgets the first registration, so the one that the hook waits for can only come from the
    // new connection.
    service_.clear();
    service_.dropPeers();
    ASSERT_TRUE(recorder_.waitFor(kTPClientEventInterrupted));
    // The 10 s limit is longer than the 3 s wait in the hook, so a missing registration is
    // reported as 0 and not as a timeout.
    ASSERT_TRUE(TPWaitUntil([&] { return registeredBeforeEvent.load() != -1; }, 10.0));
    recorder_.setHook({});
    EXPECT_EQ(registeredBeforeEvent.load(), 1);
}

TEST_F(TPClientTest, BecomingActiveAgainReRaisesHeadingCalibration) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    // Started first, so that the client has heading updates under way when the reading arrives and
    // when the application becomes active again.
    ASSERT_TRUE(TPClientStartHeadingUpdates(client, 1, 0.0));
    TPClientHeading heading{};
    heading.accuracy = -1.0;
    heading.timestamp = 12.0;
    TPNameValuePair payload;
    // The heading travels as the raw bytes of the struct, so the reader must use the same layout.
    payload.set(kTPConnectionMessageHeadingDataKey, TPObjectRef(TPData::create(&heading, sizeof heading)));
    ASSERT_TRUE(deliver(kTPConnectionMessageHeading, payload, kTPClientEventHeading));
    // The reading with accuracy -1 raises the calibration event as well, and it must be recorded
    // by the time the heading event is.
    EXPECT_EQ(recorder_.count(kTPClientEventHeadingCalibration), 1u);
    // Leaving and regaining the active state raises the calibration event a second time without a
    // new heading message from the service.
    TPNotificationCenter::defaultCenter().post("PXApplicationWillResignActiveNotification");
    TPNotificationCenter::defaultCenter().post("PXApplicationDidBecomeActiveNotification");
    EXPECT_TRUE(recorder_.waitFor(kTPClientEventHeadingCalibration, 2));
}

TEST_F(TPClientTest, RunLoopUtilitiesRunOnTheClientsLoop) {
    TPClientRef client = create();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(TPClientIsOnClientRunLoop(client));
    // The promise carries the answer back from the client's thread; get() waits for the block, so
    // the captured references are still alive when it runs.
    std::promise<bool> onLoop;
    TPClientPerformBlock(client, [&] { onLoop.set_value(TPClientIsOnClientRunLoop(client)); });
    EXPECT_TRUE(onLoop.get_future().get());

    // Static because the timer callbacks are plain functions without captures; set to 0 on each
    // run so that a repeated test starts afresh.
    static std::atomic<int> fired;
    fired = 0;
    auto timer = TPClientScheduleTimer(client, 0.0, [](TPRunLoopTimer*, void*) { ++fired; }, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(TPWaitUntil([] { return fired.load() == 1; }));
    // An hour is far beyond the length of the test, so this timer can become invalid only through
    // the cancel, which must have taken effect by the time the call returns.
    auto cancelled = TPClientScheduleTimer(client, 3600.0, [](TPRunLoopTimer*, void*) { ++fired; }, nullptr);
    TPClientCancelTimer(client, cancelled);
    EXPECT_FALSE(cancelled->isValid());
}

}  // namespace
