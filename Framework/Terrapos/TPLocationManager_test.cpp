// The manager against the C client's stand-in registration service: defaults,
// what each request sends, the location filters and map correction, errors,
// authorization delivered once, re-entrant delegates, heading rules, system
// log texts, the dispatcher's bounds and teardown.
#include "Framework/Terrapos/TPLocationManager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"

namespace {

// Fills the fields that the duplicate check compares with valid values. A raw coordinate of {0, 0}
// means there is none, so map correction has nothing to apply unless a test sets the raw fields
// itself.
TPClientLocation fix(double latitude, double timestamp, double accuracy = 5.0) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.coordinate = {latitude, 10.0};
    r.horizontalAccuracy = accuracy;
    r.altitude = 100.0;
    r.verticalAccuracy = 3.0;
    r.speed = 1.0;
    r.speedAccuracy = 0.5;
    r.course = 90.0;
    r.timestamp = timestamp;
    r.type = 1;
    r.rawCoordinate = {0.0, 0.0};
    r.rawCourse = -1.0;
    return r;
}

// Packs the records back to back as raw bytes and stores their count separately. A negative count
// means the real number of records; a test can pass a larger one to claim more records than the
// data holds. A null kind leaves the event key out altogether.
TPNameValuePair locationPayload(const std::vector<TPClientLocation>& records,
                                const char* kind = kTPConnectionMessageLocation, int count = -1) {
    TPNameValuePair payload;
    payload.set(kTPClientLocationPayloadLocationsKey,
                TPData::create(records.data(), records.size() * sizeof(TPClientLocation)));
    payload.set(kTPClientLocationPayloadCountKey, count < 0 ? static_cast<int>(records.size()) : count);
    if (kind) payload.set(kTPClientEventKey, kind);
    return payload;
}

// Records every delegate call with the latitudes it carried.
struct Recorder {
    // Guards the lists below, which the callbacks fill on the manager's thread while the test
    // thread may be polling them.
    std::mutex mutex;
    // Holds one entry per callback, so its size counts calls, while the size of an inner vector
    // counts the fixes in that call.
    std::vector<std::vector<double>> batches;  // didUpdateLocations
    std::vector<std::pair<TPLocationRef, TPLocationRef>> legacy;
    std::vector<TPErrorRef> errors;
    std::vector<int32_t> statuses;

    // Builds a delegate with the batch callback and without the older two-location one. The
    // closures keep a pointer to this recorder, which therefore has to outlive the delegate's use.
    TPLocationManagerDelegate modern() {
        TPLocationManagerDelegate d;
        d.didUpdateLocations = [this](TPLocationManager&, const std::vector<TPLocationRef>& locations) {
            std::vector<double> latitudes;
            for (auto& l : locations) latitudes.push_back(l->coordinate().latitude);
            std::lock_guard<std::mutex> lock(mutex);
            batches.push_back(latitudes);
        };
        addOthers(d);
        return d;
    }
    // Leaves didUpdateLocations unset, so that the manager reports through the callback that takes
    // the new and the previous location.
    TPLocationManagerDelegate legacyOnly() {
        TPLocationManagerDelegate d;
        // Keeps the new location first and the previous one second. The previous one is null for
        // the first fix.
        d.didUpdateToLocationFromLocation = [this](TPLocationManager&, const TPLocationRef& to,
                                                   const TPLocationRef& from) {
            std::lock_guard<std::mutex> lock(mutex);
            legacy.emplace_back(to, from);
        };
        addOthers(d);
        return d;
    }
    void addOthers(TPLocationManagerDelegate& d) {
        d.didFailWithError = [this](TPLocationManager&, const TPErrorRef& e) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e);
        };
        d.didChangeAuthorizationStatus = [this](TPLocationManager&, int32_t s) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(s);
        };
    }
    size_t batchCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return batches.size();
    }
};

class TPLocationManagerTest : public TPClientTestFixture {
protected:
    void SetUp() override {
        TPClientTestFixture::SetUp();
        // The service must be up before the manager is created, because creating the manager makes
        // its client register, and SetUp waits for that registration.
        ASSERT_TRUE(service_.start());
        // Created on thread_ because the manager is tied to the run loop it is created on;
        // TearDown releases it there as well.
        thread_.perform([this] { manager_ = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.mgr")); });
        ASSERT_NE(manager_, nullptr);
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    }
    void TearDown() override {
        // The order matters. The manager goes first, on the thread that created it, since
        // releasing it elsewhere logs a fault. The thread can be joined only after that, and the
        // service stops once no client of this fixture needs it.
        thread_.perform([this] { manager_.reset(); });
        thread_.join();
        service_.stop();
        TPClientTestFixture::TearDown();
    }

    // Delivers a location event to the manager on its thread, as the client does.
    void deliver(const TPNameValuePair& payload) {
        // perform() blocks until the handler has returned, so tests can read the recorder straight
        // after deliver() without polling.
        thread_.perform([&] { manager_->onClientEvent(kTPClientEventLocation, payload.getDictionary()); });
    }
    TPNameValuePair lastLocationRequest() { return service_.last(kTPConnectionMessageLocation).payload; }

    TPFakeRegistrationService service_;
    TPClientTestThread thread_;
    TPLocationManagerRef manager_;
    // Declared last and so destroyed first of these members. TearDown has already reset the
    // manager by then, so its callbacks can no longer reach the recorder.
    Recorder recorder_;
};

// The values are read before any setter has run or any event has arrived, so they are the starting
// point of the other tests. Getters with nothing to report answer null.
TEST_F(TPLocationManagerTest, NewManagerReportsItsDefaults) {
    EXPECT_EQ(manager_->distanceFilter(), -1.0);
    EXPECT_EQ(manager_->desiredAccuracy(), -1.0);
    EXPECT_EQ(manager_->activityType(), 1);
    EXPECT_TRUE(manager_->isLocationServicesPreferencesDialogEnabled());
    EXPECT_FALSE(manager_->isDynamicAccuracyReductionEnabled());
    EXPECT_EQ(manager_->bestAccuracy(), -1.0);
    EXPECT_EQ(manager_->supportInfo(), nullptr);
    EXPECT_EQ(manager_->expectedGpsUpdateInterval(), 1.0);
    EXPECT_EQ(manager_->headingFilter(), 1.0);
    EXPECT_EQ(manager_->headingOrientation(), 1);
    EXPECT_FALSE(manager_->allowsBackgroundLocationUpdates());
    EXPECT_FALSE(manager_->allowsAlteredAccessoryLocations());
    EXPECT_EQ(manager_->delegate(), nullptr);
    EXPECT_EQ(manager_->appsUsingLocation(), nullptr);
    EXPECT_NE(manager_->internalClient(), nullptr);
}

// Before updates start, the setters just store their values. The start request then carries them
// all, and from there until the stop each accuracy change sends a new request.
TEST_F(TPLocationManagerTest, ParameterSettersResendOnlyWhileUpdating) {
    manager_->setDesiredAccuracy(10.4);
    manager_->setDistanceFilter(25.0);
    manager_->setDynamicAccuracyReductionEnabled(true);
    service_.waitFor(kTPConnectionMessageUUID);
    EXPECT_EQ(service_.count(kTPConnectionMessageLocation), 0u);

    manager_->startUpdatingLocation();
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, 1));
    // The first request must carry what was set before the start: 10.4 goes out as the integer 10,
    // and the distance filter goes out as 25.0 without conversion.
    TPNameValuePair request = lastLocationRequest();
    int accuracy = 0;
    double filter = 0;
    bool subscribe = false, reduction = false;
    EXPECT_TRUE(request.get(kTPConnectionMessageDesiredAccuracyKey, accuracy));
    EXPECT_EQ(accuracy, 10);
    EXPECT_TRUE(request.get(kTPConnectionMessageDistanceFilterKey, filter));
    EXPECT_EQ(filter, 25.0);
    EXPECT_TRUE(request.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_TRUE(subscribe);
    EXPECT_TRUE(request.get(kTPConnectionMessageDynamicAccuracyReductionKey, reduction));
    EXPECT_TRUE(reduction);

    // Truncation toward zero, the bystander value unchanged, and values a
    // conversion cannot hold clamped.
    const struct {
        double set;
        // -7.9 becomes -7, where rounding down would give -8. 2147483646 still fits an int and
        // passes unchanged, while 1e12 does not fit and becomes the largest int, 2147483647.
        int sent;
    } cases[] = {{-1.0, -1}, {-7.9, -7}, {2147483646.0, 2147483646}, {1e12, 2147483647}};
    // Counts the location requests seen so far. The start accounts for 1, the four cases bring it
    // to 5 and the stop to 6.
    size_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        manager_->setDesiredAccuracy(c.set);
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, ++n));
        EXPECT_TRUE(lastLocationRequest().get(kTPConnectionMessageDesiredAccuracyKey, accuracy));
        EXPECT_EQ(accuracy, c.sent);
        // The conversion affects the message alone; the getter returns the double exactly as it
        // was set.
        EXPECT_EQ(manager_->desiredAccuracy(), c.set);
    }

    manager_->stopUpdatingLocation();
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, ++n));
    EXPECT_TRUE(lastLocationRequest().get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_FALSE(subscribe);
    // Updating has ended, so this value is stored without a request, and the count below must
    // still be n.
    manager_->setDistanceFilter(5.0);
    manager_->registerAsLocationClient();  // a barrier: the service sees it after anything sent before
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegisterAsLocationClient));
    EXPECT_EQ(service_.count(kTPConnectionMessageLocation), n);
}

// While updating, location() answers from the last delivered fix; once
// stopped, that fix is stale and the daemon is asked instead (none here).
TEST_F(TPLocationManagerTest, LocationIsTheCachedFixOnlyWhileUpdating) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    // The manager is handed the address of a local variable, which is why the test clears the
    // delegate again before it returns.
    manager_->setDelegate(&delegate);
    manager_->startUpdatingLocation();
    deliver(locationPayload({fix(40.0, 1000.0)}));
    ASSERT_EQ(recorder_.batchCount(), 1u);
    TPLocationRef cached = manager_->location();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->coordinate().latitude, 40.0);
    manager_->stopUpdatingLocation();
    // The fix at 40.0 was returned a moment ago, so the null shows that stopping alone is enough
    // to retire it.
    EXPECT_EQ(manager_->location(), nullptr);
    manager_->setDelegate(nullptr);
}

TEST_F(TPLocationManagerTest, OtherRequestsSendTheirMessages) {
    // Turning the dialog off is sent as an AllowsLocationPrompts message with 0, separate from the
    // request to show the prompt, which carries 1.
    manager_->setLocationServicesPreferencesDialogEnabled(false);
    manager_->startUpdatingLocationWithPrompt();
    manager_->setPurpose(TPStr("navigation"));
    // The purpose is the last message sent here, so once it has arrived the earlier ones can be
    // read without further waits.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePurpose));
    EXPECT_FALSE(manager_->isLocationServicesPreferencesDialogEnabled());
    int enabled = -1;
    EXPECT_TRUE(service_.last(kTPConnectionMessageAllowsLocationPrompts).payload.get(kTPConnectionMessageEnabledKey, enabled));
    EXPECT_EQ(enabled, 0);
    EXPECT_TRUE(service_.last(kTPConnectionMessageShowLocationPrompt).payload.get(kTPConnectionMessageEnabledKey, enabled));
    EXPECT_EQ(enabled, 1);
    // Starting with a prompt also subscribes to locations, so exactly one location request goes
    // out beside the prompt message.
    EXPECT_EQ(service_.count(kTPConnectionMessageLocation), 1u);
    std::string purpose;
    EXPECT_TRUE(service_.last(kTPConnectionMessagePurpose).payload.get(kTPConnectionMessagePurposeKey, purpose));
    EXPECT_EQ(purpose, "navigation");
    ASSERT_NE(manager_->purpose(), nullptr);
    EXPECT_EQ(manager_->purpose()->str(), "navigation");

    // The setter logs that it is obsolete and stores nothing, so the getter still answers null.
    manager_->setSupportInfo(TPDictionary::create());
    EXPECT_TRUE(log_.contains("{\"msg\":\"Obsolete\", }"));
    EXPECT_EQ(manager_->supportInfo(), nullptr);
}

TEST_F(TPLocationManagerTest, AirborneActivityTurnsMapCorrectionOffForGood) {
    // Activity 4 is sent as 2, and the other three values go out as they are. The order matters: 4
    // comes first, so the later activities get their chance to turn map correction on again.
    const struct {
        int64_t set;
        long sent;
    } cases[] = {{4, 2}, {1, 1}, {3, 3}, {0, 0}};
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        manager_->setActivityType(c.set);
        // Every activity change is sent at once, although location updates have not been started.
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageActivityType, ++n));
        long sent = -1;
        EXPECT_TRUE(service_.last(kTPConnectionMessageActivityType).payload.get(kTPConnectionMessageActivityTypeKey, sent));
        EXPECT_EQ(sent, c.sent);
        // The getter does not mirror the message. A set value of 4 reads back as 4 although 2 was
        // sent, and 0 reads back as 1 although 0 was sent.
        EXPECT_EQ(manager_->activityType(), c.set == 0 ? 1 : c.set);
    }
    bool allows = true;
    // Checked after all four activities, so the latest message of this kind still says false even
    // though 1, 3 and 0 followed.
    EXPECT_TRUE(service_.last(kTPConnectionMessageAllowsMapCorrection).payload.get(kTPConnectionMessageAllowsMapCorrectionKey, allows));
    EXPECT_FALSE(allows);

    // Map correction stays off after activity 1: the raw coordinate and course
    // reach the legacy callback and the cache; the batch elements keep theirs.
    TPLocationManagerDelegate delegate = recorder_.legacyOnly();
    manager_->setDelegate(&delegate);
    manager_->startUpdatingLocation();
    TPClientLocation r = fix(50.0, 100.0);
    // The raw values differ from the matched ones (50.5 against 50.0, course 45 against 90), so
    // each check below shows which set was used.
    r.rawCoordinate = {50.5, 10.5};
    r.rawCourse = 45.0;
    r.rawReferenceFrame = 2;
    deliver(locationPayload({r}));
    ASSERT_EQ(recorder_.legacy.size(), 1u);
    EXPECT_EQ(recorder_.legacy[0].first->coordinate().latitude, 50.5);
    EXPECT_EQ(recorder_.legacy[0].first->course(), 45.0);
    // Nothing was cached before this fix, so there is no previous location to pass.
    EXPECT_EQ(recorder_.legacy[0].second, nullptr);
    TPLocationRef cached = manager_->location();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->coordinate().longitude, 10.5);

    // A raw course of -1 keeps the matched course; "ForceMapMatching" keeps
    // the matched values altogether.
    TPClientLocation s = fix(51.0, 101.0);
    s.rawCoordinate = {51.5, 10.5};
    s.rawCourse = -1.0;
    deliver(locationPayload({s}));
    ASSERT_EQ(recorder_.legacy.size(), 2u);
    EXPECT_EQ(recorder_.legacy[1].first->coordinate().latitude, 51.5);
    EXPECT_EQ(recorder_.legacy[1].first->course(), 90.0);
    // The previous location is the cached one, which holds the raw latitude 50.5 and not the
    // matched 50.0 of the first fix.
    EXPECT_EQ(recorder_.legacy[1].second->coordinate().latitude, 50.5);
    TPNameValuePair forced = locationPayload({fix(52.0, 102.0)});
    TPClientLocation t = fix(52.0, 102.0);
    t.rawCoordinate = {52.5, 10.5};
    forced = locationPayload({t});
    // The flag sits in the payload beside the records, so it applies to the event that carries it.
    forced.set("ForceMapMatching", true);
    deliver(forced);
    ASSERT_EQ(recorder_.legacy.size(), 3u);
    EXPECT_EQ(recorder_.legacy[2].first->coordinate().latitude, 52.0);
    // A raw coordinate of zero means there is none: the matched values stay.
    TPClientLocation u = fix(53.0, 103.0);
    // This raw course would be valid by itself, but without a raw coordinate it is ignored as
    // well, and the course stays at 90.
    u.rawCourse = 45.0;
    deliver(locationPayload({u}));
    ASSERT_EQ(recorder_.legacy.size(), 4u);
    EXPECT_EQ(recorder_.legacy[3].first->coordinate().latitude, 53.0);
    EXPECT_EQ(recorder_.legacy[3].first->course(), 90.0);
    manager_->setDelegate(nullptr);
}

// Each row delivers one event after the cache holds `first` (an ordinary
// location) and says whether the delegate sees it, and with which log text.
TEST_F(TPLocationManagerTest, SingleFixFiltersAndBatchesAlwaysDelivered) {
    TPClientLocation first = fix(40.0, 1000.0);
    // Speed accuracy is not among the compared fields, so this record still counts as a repeat.
    TPClientLocation sameButSpeedAccuracy = first;
    sameButSpeedAccuracy.speedAccuracy = 9.0;
    // NaN is not equal to anything, itself included, so a record with a NaN field does not count
    // as a repeat.
    TPClientLocation nanAltitude = first;
    nanAltitude.altitude = std::nan("");
    TPClientLocation older = fix(39.0, 900.0);
    // Its timestamp is later than the cached 1000.0, so the negative accuracy is the one reason
    // left to drop it.
    TPClientLocation invalid = fix(41.0, 1100.0, -1.0);
    const struct {
        const char* name;
        std::vector<TPClientLocation> records;
        // The kind decides about older fixes. At 900.0 against a cached 1000.0, the fix is dropped
        // when both kinds are known and differ, and delivered when the kind is the same or absent.
        const char* kind;
        bool delivered;
        const char* logText;
    } cases[] = {
        {"identical but speed accuracy", {sameButSpeedAccuracy}, kTPConnectionMessageLocation, false,
         "New location is identical to old location, discarding"},
        {"NaN makes records differ", {nanAltitude}, kTPConnectionMessageLocation, true, nullptr},
        {"older of another kind", {older}, kTPConnectionMessageSignificantLocationChange, false,
         "New location predates old location, and the event types differ, discarding"},
        {"older of the same kind", {older}, kTPConnectionMessageLocation, true, nullptr},
        {"older without a kind", {older}, nullptr, true, nullptr},
        {"negative accuracy", {invalid}, kTPConnectionMessageLocation, false, "Invalid location passed to client"},
        {"batch whose newest equals the cache", {older, first}, kTPConnectionMessageLocation, true, nullptr},
        {"batch whose newest is invalid", {first, invalid}, kTPConnectionMessageLocation, true, nullptr},
        {"no records", {}, kTPConnectionMessageLocation, false, "Location event received with empty payload"},
    };
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    manager_->startUpdatingLocation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three deliveries bring the cache to a known state whatever the previous row left. The
        // first restores the location kind. The fix with timestamp 1.0 is then older but of the
        // same kind, so it passes. After it, the last delivery is no repeat and is cached.
        deliver(locationPayload({first}));  // reset the cache (may be dropped as identical)
        deliver(locationPayload({fix(0.5, 1.0)}, kTPConnectionMessageLocation));
        deliver(locationPayload({first}));
        // Taken after the reset, because the deliveries that reset the cache add batches of their
        // own.
        size_t before = recorder_.batchCount();
        // The reset may have logged a discarded repeat, which would upset the exact count below.
        log_.clear();
        deliver(locationPayload(c.records, c.kind));
        // A delivered event adds one batch however many records it has; {older, first} gives one
        // call with two locations.
        EXPECT_EQ(recorder_.batchCount(), before + (c.delivered ? 1 : 0));
        if (c.logText) {
            EXPECT_EQ(log_.count(c.logText), 1u);
        }
        if (c.delivered) {
            // Held for the rest of this block, so batchCount() must not be called inside it: it
            // takes the same mutex, which is not recursive.
            std::lock_guard<std::mutex> lock(recorder_.mutex);
            ASSERT_EQ(recorder_.batches.back().size(), c.records.size());
            // The latitudes must come in payload order. The unary plus yields a plain value, so
            // EXPECT_EQ does not bind a reference to the record's own field.
            for (size_t i = 0; i < c.records.size(); ++i)
                EXPECT_EQ(recorder_.batches.back()[i], +c.records[i].coordinate.latitude) << "oldest first";
        }
    }
    manager_->setDelegate(nullptr);
}

// The count is checked against the data before any record is used. One record with a count of 2 is
// refused as a whole; the record that is there is not delivered either.
TEST_F(TPLocationManagerTest, PayloadShorterThanItsCountIsRejected) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    deliver(locationPayload({fix(1.0, 1.0)}, kTPConnectionMessageLocation, 2));
    // This count times the record size does not fit in 32 bits, so a size check done in that width
    // would overflow and could let the payload through.
    deliver(locationPayload({fix(1.0, 1.0)}, kTPConnectionMessageLocation, 0x7fffffff));
    // A count of 1 with no data at all is refused with the same text, which makes three log lines
    // for three payloads.
    TPNameValuePair noData;
    noData.set(kTPClientLocationPayloadCountKey, 1);
    deliver(noData);
    EXPECT_EQ(recorder_.batchCount(), 0u);
    EXPECT_EQ(log_.count("Location event payload holds fewer records than its count, discarding"), 3u);
    manager_->setDelegate(nullptr);
}

TEST_F(TPLocationManagerTest, DelegateWithoutLocationMethodsLeavesTheCacheEmpty) {
    TPLocationManagerDelegate delegate;  // implements nothing
    manager_->setDelegate(&delegate);
    // Updates have to be running here. Otherwise location() would skip the cache anyway, and the
    // null below would not show that the cache is empty.
    manager_->startUpdatingLocation();
    deliver(locationPayload({fix(40.0, 10.0)}));
    // Nothing cached: location asks the daemon, which is not there.
    EXPECT_EQ(manager_->location(), nullptr);
    manager_->setDelegate(nullptr);
}

// The callback both reads from and writes to the manager. If the manager held a non-recursive lock
// while calling its delegate, deliver() would hang here.
TEST_F(TPLocationManagerTest, DelegateMayCallBackIntoTheManager) {
    TPLocationManagerDelegate delegate;
    std::vector<double> seen;
    delegate.didUpdateLocations = [&](TPLocationManager& m, const std::vector<TPLocationRef>&) {
        TPLocationRef now = m.location();  // takes the manager lock again
        // Seeing 40.0 here means the new fix is cached before the delegate is called. The -1
        // stands for a null location.
        seen.push_back(now ? now->coordinate().latitude : -1);
        m.setDistanceFilter(12.0);
    };
    manager_->setDelegate(&delegate);
    manager_->startUpdatingLocation();
    deliver(locationPayload({fix(40.0, 10.0)}));
    // deliver() has returned, so the callback is finished and the vector can be read without a
    // lock.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 40.0);
    EXPECT_EQ(manager_->distanceFilter(), 12.0);
    manager_->setDelegate(nullptr);
}

TEST_F(TPLocationManagerTest, ErrorsAndAuthorizationThroughTheClient) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));

    TPNameValuePair error;
    // The code is passed through unchanged into an error of the framework's own domain.
    error.set(kTPConnectionMessageErrorKey, 42);
    service_.send(kTPConnectionMessageError, error);
    // This message needs no payload; it reaches the delegate as an error with code 0 and no user
    // info.
    service_.send(kTPConnectionMessageLocationUnavailable, TPNameValuePair());
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        return recorder_.errors.size() == 2;
    }));
    EXPECT_EQ(recorder_.errors[0]->domain(), kTPErrorDomain);
    EXPECT_EQ(recorder_.errors[0]->code(), 42);
    EXPECT_EQ(recorder_.errors[1]->code(), 0);
    EXPECT_EQ(recorder_.errors[1]->userInfo(), nullptr);

    // The cache answers while updating; a status other than 3 forgets it.
    manager_->startUpdatingLocation();
    deliver(locationPayload({fix(40.0, 10.0)}));
    ASSERT_NE(manager_->location(), nullptr);
    // Repeats of the last reported status are dropped, so 3, 3, 2, 2, 3 reaches the delegate as 3,
    // 2, 3. The final 3 is reported again because 2 came between.
    for (int status : {3, 3, 2, 2, 3}) {
        TPNameValuePair payload;
        payload.set(kTPConnectionMessageStatusKey, status);
        service_.send(kTPConnectionMessageAuthorizationStatus, payload);
        thread_.perform([] {});
    }
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        // Waits for at least three, so a repeat that got through would not stall the wait and
        // would show up in the exact comparison below.
        return recorder_.statuses.size() >= 3;
    }));
    thread_.perform([] {});
    EXPECT_EQ(recorder_.statuses, (std::vector<int32_t>{3, 2, 3}));
    // Updates are still running and the last status is 3 again, yet the fix does not return: the
    // status 2 in between cleared it, and nothing has been delivered since.
    EXPECT_EQ(manager_->location(), nullptr);  // asks the absent daemon
    manager_->setDelegate(nullptr);
}

// With no payload the getters for the error and the status fail. Each handler then logs its own
// text and leaves the delegate alone, instead of reporting a made-up code.
TEST_F(TPLocationManagerTest, GetterFailuresAreLoggedAndDropped) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    thread_.perform([&] {
        manager_->onClientEvent(kTPClientEventError, nullptr);
        manager_->onClientEvent(kTPClientEventAuthorizationStatus, nullptr);
    });
    EXPECT_TRUE(log_.contains("could not get error"));
    EXPECT_TRUE(log_.contains("could not get updated authorization status"));
    EXPECT_TRUE(recorder_.errors.empty());
    EXPECT_TRUE(recorder_.statuses.empty());
    manager_->setDelegate(nullptr);
}

TEST_F(TPLocationManagerTest, DispatcherIgnoresCodesOutsideItsTable) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    // One valid location payload is used for all codes, so the code alone decides whether the
    // delegate is called.
    TPDictionaryRef payload = locationPayload({fix(1.0, 1.0)}).getDictionary();
    thread_.perform([&] {
        for (TPClientEvent code : std::initializer_list<TPClientEvent>{39, 40, 1, 2, 26, 35, 36, -1, kTPClientEventHeading, kTPClientEventVehicleSpeed,
                                   kTPClientEventHistoricLocation})
            manager_->onClientEvent(code, payload);
    });
    EXPECT_EQ(recorder_.batchCount(), 0u);
    // The same payload is delivered under the location code. This shows that the silence above was
    // due to the codes and not to the payload, and that a fix is delivered even when updates were
    // not started.
    thread_.perform([&] { manager_->onClientEvent(kTPClientEventLocation, payload); });
    EXPECT_EQ(recorder_.batchCount(), 1u);
    manager_->setDelegate(nullptr);
}

TEST_F(TPLocationManagerTest, HeadingFilterOrientationAndRequests) {
    // Zero and negative filters are stored as -1, values above 360 are cut to 360, and values in
    // between are kept.
    const struct {
        double set;
        double stored;
    } filters[] = {{0.0, -1.0}, {-5.0, -1.0}, {400.0, 360.0}, {360.0, 360.0}, {45.5, 45.5}};
    for (const auto& f : filters) {
        SCOPED_TRACE(f.set);
        manager_->setHeadingFilter(f.set);
        EXPECT_EQ(manager_->headingFilter(), f.stored);
    }
    manager_->setHeadingOrientation(3);
    // 0 and 5 are outside the accepted range and are ignored without resetting the value, so the
    // earlier 3 stays. The heading check further down depends on it.
    manager_->setHeadingOrientation(0);
    manager_->setHeadingOrientation(5);
    EXPECT_EQ(manager_->headingOrientation(), 3);

    EXPECT_FALSE(TPLocationManager::headingAvailable());
    EXPECT_FALSE(manager_->headingAvailableForClient());
    EXPECT_EQ(manager_->heading(), nullptr);

    manager_->startUpdatingHeading();
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageHeading, 1));
    double filter = 0;
    EXPECT_TRUE(service_.last(kTPConnectionMessageHeading).payload.get(kTPConnectionMessageHeadingFilterKey, filter));
    // 45.5 is the last value of the table above, stored before the start and sent with it.
    EXPECT_EQ(filter, 45.5);
    EXPECT_TRUE(log_.contains("{\"msg\":\"Start updating heading\", \"headingFilter\":\"45.500000\"}"));
    manager_->setHeadingFilter(10.0);  // not sent until the next start
    manager_->registerAsLocationClient();
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegisterAsLocationClient));
    EXPECT_EQ(service_.count(kTPConnectionMessageHeading), 1u);

    // A heading reaches the getter, turned for orientation 3 by the client,
    // and never the delegate; a zero timestamp reads as none.
    TPLocationManagerDelegate delegate = recorder_.modern();
    manager_->setDelegate(&delegate);
    // Zero-initialised, so the fields not set here hold no stray values when the struct is sent as
    // raw bytes.
    TPClientHeading h{};
    h.magneticHeading = 10.0;
    h.trueHeading = 12.0;
    h.accuracy = 5.0;
    // Zero marks the heading as missing, although its other fields are filled in.
    h.timestamp = 0.0;
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageHeadingDataKey, TPData::create(&h, sizeof h));
    service_.send(kTPConnectionMessageHeading, payload);
    h.timestamp = 500.0;
    payload.set(kTPConnectionMessageHeadingDataKey, TPData::create(&h, sizeof h));
    thread_.perform([] {});
    EXPECT_EQ(manager_->heading(), nullptr);
    service_.send(kTPConnectionMessageHeading, payload);
    // No delegate call announces a heading, so the test has to poll the getter until the second
    // one arrives.
    ASSERT_TRUE(TPWaitUntil([&] { return manager_->heading() != nullptr; }));
    EXPECT_EQ(manager_->heading()->timestamp()->absoluteTime(), 500.0);
    // Orientation 3 adds 90 degrees: the 10.0 that was sent is read back as 100.0.
    EXPECT_EQ(manager_->heading()->magneticHeading(), 100.0);
    EXPECT_TRUE(recorder_.batches.empty());
    EXPECT_TRUE(recorder_.errors.empty());
    manager_->setDelegate(nullptr);

    manager_->stopUpdatingHeading();
    manager_->dismissHeadingCalibrationDisplay();
    manager_->startUpdatingVehicleSpeed();
    manager_->stopUpdatingVehicleSpeed();
    manager_->startUpdatingVehicleHeading();
    manager_->stopUpdatingVehicleHeading();
    // A start and a stop send one message each, so the second message is the stop, and its
    // subscribe flag must be false.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageVehicleHeading, 2));
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageVehicleSpeed, 2));
    bool subscribe = true;
    EXPECT_TRUE(service_.last(kTPConnectionMessageVehicleHeading).payload.get(kTPConnectionMessageSubscribeKey, subscribe));
    EXPECT_FALSE(subscribe);
    for (const char* text :
         {"{\"msg\":\"Stop updating heading\", }", "{\"msg\":\"Dismissing compass calibration HUD\", }",
          "{\"msg\":\"Start updating vehicle speed\", }", "{\"msg\":\"Stop updating vehicle speed\", }",
          "{\"msg\":\"Start updating vehicle heading\", }", "{\"msg\":\"Stop updating vehicle heading\", }"})
        EXPECT_EQ(log_.count(text), 1u) << text;
}

// A null identifier or bundle is logged but does not prevent creation; the caller still gets a
// usable manager object.
TEST_F(TPLocationManagerTest, InitialisersLogMissingIdentity) {
    TPLocationManagerRef a, b;
    thread_.perform([&] {
        a = TPLocationManager::initWithEffectiveBundleIdentifier(nullptr);
        b = TPLocationManager::initWithEffectiveBundle(nullptr);
    });
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_TRUE(log_.contains("initializing TPLocationManager with a nil identifier"));
    EXPECT_TRUE(log_.contains("initializing TPLocationManager with a nil bundle"));
    EXPECT_FALSE(log_.contains("This should not be invoked anymore"));
    // Both managers are released on the thread that created them, which keeps the run-loop fault
    // checked below out of the log.
    thread_.perform([&] {
        a.reset();
        b.reset();
    });
    EXPECT_FALSE(log_.contains(
        "Failure to deallocate TPLocationManager on the same runloop as its creation may result in a crash"));
}

TEST_F(TPLocationManagerTest, DestructionOnAnotherRunLoopIsAFaultAndStopsEvents) {
    TPLocationManagerDelegate delegate = recorder_.modern();
    TPLocationManagerRef other;
    thread_.perform([&] { other = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.other")); });
    other->setDelegate(&delegate);
    TPClientRef client = other->internalClient();
    // The extra reference keeps the client alive after its manager has gone, so that its validity
    // can still be queried.
    TPClientRetain(client);
    // Drops the last reference on a thread other than the one that created the manager. The
    // manager is destroyed all the same; the fault is logged and the client is invalidated.
    other.reset();  // on the test thread
    EXPECT_EQ(log_.count("Failure to deallocate TPLocationManager on the same runloop as its creation may result in a "
                         "crash"),
              1u);
    EXPECT_FALSE(TPClientIsValid(client));
    // Gives back the extra reference taken above, on the thread where the client was created.
    thread_.perform([&] { TPClientRelease(client); });
    EXPECT_EQ(recorder_.batchCount(), 0u);
}

// Two null records count as identical, but a null and a real one do not, in either order.
TEST(TPLocationManagerRecords, IdenticalComparesTheListedFieldsOnly) {
    TPClientLocation a = fix(1.0, 2.0);
    TPClientLocation b = a;
    EXPECT_TRUE(TPClientLocationIsIdentical(nullptr, nullptr));
    EXPECT_FALSE(TPClientLocationIsIdentical(&a, nullptr));
    EXPECT_FALSE(TPClientLocationIsIdentical(nullptr, &a));
    // The fields changed from here on are not compared. A new fix that differs from the cached one
    // in nothing else is therefore dropped as a repeat.
    b.speedAccuracy = 7;
    b.courseAccuracy = 7;
    b.floor = 2;
    b.confidence = 9;
    b.rawCoordinate = {3, 3};
    b.lifespan = 4;
    EXPECT_TRUE(TPClientLocationIsIdentical(&a, &b));
    // Each compared field alone makes two records differ (a moving fix at
    // the same coordinate is not a repeat).
    const struct {
        const char* field;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(TPClientLocation&);
    } fields[] = {
        {"latitude", [](TPClientLocation& r) { r.coordinate.latitude += 1e-9; }},
        {"longitude", [](TPClientLocation& r) { r.coordinate.longitude += 1e-9; }},
        {"horizontalAccuracy", [](TPClientLocation& r) { r.horizontalAccuracy += 0.5; }},
        {"altitude", [](TPClientLocation& r) { r.altitude += 0.5; }},
        {"verticalAccuracy", [](TPClientLocation& r) { r.verticalAccuracy += 0.5; }},
        {"speed", [](TPClientLocation& r) { r.speed += 0.5; }},
        {"course", [](TPClientLocation& r) { r.course += 0.5; }},
        {"timestamp", [](TPClientLocation& r) { r.timestamp += 0.5; }},
        {"type", [](TPClientLocation& r) { r.type += 1; }},
    };
    for (const auto& f : fields) {
        // Starts from a fresh copy for each row, so exactly one field differs. Both argument
        // orders are checked, since the result must not depend on which record is the newer one.
        // The 1e-9 steps show that coordinates are compared without a tolerance.
        TPClientLocation c = a;
        f.change(c);
        EXPECT_FALSE(TPClientLocationIsIdentical(&a, &c)) << f.field;
        EXPECT_FALSE(TPClientLocationIsIdentical(&c, &a)) << f.field;
    }
    TPClientLocation c = a;
    // Compares a record with itself. A shortcut for equal pointers would answer true, while
    // comparing the fields gives false because NaN differs from itself.
    c.course = std::nan("");
    EXPECT_FALSE(TPClientLocationIsIdentical(&c, &c));
}

}  // namespace
