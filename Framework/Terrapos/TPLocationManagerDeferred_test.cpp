// Deferred updates and automatic pausing through the manager against the
// stand-in registration service: the allow request's assertions and the
// code 11 an interruption then reports, batch results, the pausing setter's
// platform checks (platform facts replaced by the test), resume on becoming
// active through the in-process notification center, and autopause status.
#include <gtest/gtest.h>

#include <cfloat>

#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Testing/TPLocationManagerTestSupport.h"
#include "System/Notification/TPNotificationCenter.h"

namespace {

using Calls = std::vector<std::string>;
using Facts = TPLocationManagerDetail::PlatformFacts;

// Runs the callable and returns the text of the inconsistency exception, or an empty string when
// nothing was thrown, so comparing with a non-empty text also proves that the throw happened.
// Exceptions of other types pass through and fail the test.
template <class F>
std::string raised(F&& f) {
    try {
        f();
    } catch (const TPInternalInconsistencyException& e) {
        return e.what();
    }
    return "";
}

// Compared in full with the exception's text, so a change to the wording in the manager has to be
// repeated here.
const char kBackgroundText[] =
    "Application must support the location background mode (in app's Info.plist, {PXBackgroundModes=(location);}";

class TPLocationManagerDeferredTest : public TPLocationManagerFixture {
protected:
    // Hands the event straight to the manager without going through the service. Callers check the
    // outcome as soon as this returns, so they rely on perform waiting for the block to finish.
    void interrupt() {
        thread_.perform([&] { manager_->onClientEvent(kTPClientEventInterrupted, nullptr); });
    }
    // The subscribe flag of the last location request; nullopt when none.
    std::optional<bool> lastLocationSubscribe() {
        auto all = service_.received(kTPConnectionMessageLocation);
        if (all.empty()) return std::nullopt;
        // Stays false if the key is missing, so such a message reads as an unsubscribe.
        bool subscribe = false;
        all.back().payload.get(kTPConnectionMessageSubscribeKey, subscribe);
        return subscribe;
    }
};

TEST_F(TPLocationManagerDeferredTest, AllowFailsItsChecksButStaysPendingUntilInterrupted) {
    EXPECT_FALSE(TPLocationManager::deferredLocationUpdatesAvailable());

    // Each row stops at a different check. The first delegate lacks didUpdateLocations; the second
    // has it and gets as far as the background mode check, which fails because no platform facts
    // were replaced.
    const struct {
        const char* what;
        std::vector<std::string> methods;
        std::string expected;
    } rows[] = {
        {"no location method", {"didFinishDeferredUpdatesWithError"},
         "Delegate must respond to locationManager:didUpdateLocations:"},
        {"no background mode", {"didFinishDeferredUpdatesWithError", "didUpdateLocations"}, kBackgroundText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        calls_.clear();
        setDelegate(calls_.delegate(row.methods));
        EXPECT_EQ(raised([&] { manager_->allowDeferredLocationUpdatesUntilTraveled(100.0, 60.0); }), row.expected);
        // The flag is set before the checks, so it survives the exception.
        EXPECT_TRUE(internal().fBatchingLocation);
        interrupt();
        // The first interruption reports code 11 and clears the flag; the second finds it clear
        // and returns early. That is why exactly one call is expected below.
        interrupt();  // no longer pending: nothing
        EXPECT_EQ(calls_.calls(), Calls{"deferred kTPErrorDomain 11"});
        EXPECT_FALSE(internal().fBatchingLocation);
    }
    // A count of zero proves something only once messages already on their way have arrived, hence
    // the barrier first.
    barrier();
    EXPECT_EQ(service_.count(kTPConnectionMessageBatch), 0u);

    // Without deferred updates pending an interruption calls nothing.
    calls_.clear();
    interrupt();
    EXPECT_TRUE(calls_.calls().empty());
}

TEST_F(TPLocationManagerDeferredTest, AllowAndDisallowWhereThePlatformSupportsThem) {
    Facts facts;
    facts.declaresLocationBackgroundMode = true;
    // The facts are copied, so the local may go out of scope. They must be in place before the
    // allow request, which reads them on each call.
    TPLocationManagerDetail::setPlatformFactsForTesting(&facts);
    setDelegate(calls_.delegate());
    manager_->allowDeferredLocationUpdatesUntilTraveled(250.0, DBL_MAX);
    manager_->disallowDeferredLocationUpdates();
    // One message comes from allowing and one from disallowing, in that order.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageBatch, 2));
    auto batches = service_.received(kTPConnectionMessageBatch);
    bool allowed = false;
    double distance = 0, timeout = 0;
    EXPECT_TRUE(batches[0].payload.get(kTPConnectionMessageBatchAllowedKey, allowed));
    EXPECT_TRUE(allowed);
    EXPECT_TRUE(batches[0].payload.get(kTPConnectionMessageBatchDistanceKey, distance));
    EXPECT_EQ(distance, 250.0);
    EXPECT_TRUE(batches[0].payload.get(kTPConnectionMessageBatchTimeoutKey, timeout));
    EXPECT_EQ(timeout, DBL_MAX);
    // The variable still holds true from the first message, so reading false here shows that the
    // second message really carried the key.
    EXPECT_TRUE(batches[1].payload.get(kTPConnectionMessageBatchAllowedKey, allowed));
    EXPECT_FALSE(allowed);
    // A disallow request carries no distance.
    EXPECT_FALSE(batches[1].payload.get(kTPConnectionMessageBatchDistanceKey, distance));
    // Disallowing leaves the period pending until the daemon's answer.
    EXPECT_TRUE(internal().fBatchingLocation);
}

TEST_F(TPLocationManagerDeferredTest, BatchResultsEndThePeriod) {
    setDelegate(calls_.delegate());
    const struct {
        // Code -1 stands for no error and reaches the delegate as null; another code, such as 3,
        // becomes an error in kTPErrorDomain.
        int code;
        const char* call;
        std::string logged;
    } rows[] = {
        {-1, "deferred none", "Finished deferred updates: success"},
        {3, "deferred kTPErrorDomain 3", "Finished deferred updates: " + TPError::create(kTPErrorDomain, 3)->description()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        calls_.clear();
        log_.clear();
        // Set by hand in place of an allow request. The batch handler does not test the flag, but
        // the check that it was cleared needs it to start out true.
        internal().fBatchingLocation = true;
        TPNameValuePair payload;
        payload.set(kTPConnectionMessageErrorKey, row.code);
        service_.send(kTPConnectionMessageBatch, payload);
        ASSERT_TRUE(calls_.waitFor(1));
        // The handler calls the delegate first, then logs and clears the flag. The wait above can
        // therefore end while the handler is still running, and the log and flag checks need it to
        // have finished.
        settle();
        EXPECT_EQ(calls_.calls(), Calls{row.call});
        EXPECT_TRUE(log_.contains(row.logged)) << row.logged;
        EXPECT_FALSE(internal().fBatchingLocation);
    }
    // A batch event with no message to read is logged and dropped.
    manager_->setDelegate(nullptr);
    TPLocationManagerRef other;
    // The second manager is created, used and released on the manager thread. Resetting the
    // reference inside the block keeps the release from happening on the test's own thread.
    thread_.perform([&] {
        other = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.other"));
        other->setDelegate(&delegate_);
        // Called directly, with no message received beforehand, so reading the batch result fails
        // and the handler returns after logging.
        other->onClientEvent(kTPClientEventBatch, nullptr);
        other->onClientEvent(kTPClientEventAutopauseStatus, nullptr);
        other.reset();
    });
    EXPECT_TRUE(log_.contains("could not get batch result"));
    EXPECT_TRUE(log_.contains("could not get updated paused state"));
}

TEST_F(TPLocationManagerDeferredTest, PausingSetterChecksThePlatform) {
    // Without replaced facts the process does not count as a host application, and the setter
    // throws before it stores anything.
    EXPECT_EQ(raised([&] { manager_->setPausesLocationUpdatesAutomatically(true); }),
              "Non-UI clients cannont be autopaused");

    // An application on a platform without automatic pausing: nothing stored or sent.
    Facts facts;
    facts.isHostApplication = true;
    TPLocationManagerDetail::setPlatformFactsForTesting(&facts);
    manager_->setPausesLocationUpdatesAutomatically(true);
    // The getter tests for a value above 4. The setting was never stored, so it is still below
    // that and reads as off.
    EXPECT_FALSE(manager_->pausesLocationUpdatesAutomatically());
    barrier();
    EXPECT_EQ(service_.count(kTPConnectionMessagePausesLocationUpdatesAutomatically), 0u);

    // Where the platform pauses: 6 and 4 are sent; turning pausing off while
    // paused restarts updates.
    facts.supportsAutomaticPausing = true;
    // Installed again because the earlier call took a copy; changing the local struct alone would
    // have no effect.
    TPLocationManagerDetail::setPlatformFactsForTesting(&facts);
    manager_->setPausesLocationUpdatesAutomatically(true);
    EXPECT_TRUE(manager_->pausesLocationUpdatesAutomatically());
    // Puts the manager into the paused state directly and sends a location message that
    // unsubscribes.
    internal().stopUpdatingLocationAutoPaused();
    EXPECT_TRUE(internal().fPaused);
    manager_->setPausesLocationUpdatesAutomatically(false);
    EXPECT_FALSE(manager_->pausesLocationUpdatesAutomatically());
    // Turning pausing off stored 4 and found the manager paused, so it started updates, which
    // cleared the flag.
    EXPECT_FALSE(internal().fPaused);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePausesLocationUpdatesAutomatically, 2));
    auto sent = service_.received(kTPConnectionMessagePausesLocationUpdatesAutomatically);
    int value = 0;
    EXPECT_TRUE(sent[0].payload.get(kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, value));
    EXPECT_EQ(value, 6);
    EXPECT_TRUE(sent[1].payload.get(kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey, value));
    EXPECT_EQ(value, 4);
    // The first location message is the unsubscribe from the automatic pause, the second the
    // restart, so the last one must subscribe.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, 2));
    EXPECT_EQ(lastLocationSubscribe(), std::optional<bool>(true));
}

TEST_F(TPLocationManagerDeferredTest, BecomingActiveResumesPausedUpdates) {
    auto& center = TPNotificationCenter::defaultCenter();
    // Not paused: the scheduled resume does nothing; another name is ignored.
    center.post("PXApplicationDidBecomeActiveNotification");
    center.post("PXApplicationWillResignActiveNotification");
    // The resume is scheduled on the manager's run loop, so that loop has to run first; the
    // barrier then covers messages it might have sent.
    settle();
    barrier();
    EXPECT_EQ(service_.count(kTPConnectionMessageLocation), 0u);

    manager_->startUpdatingLocation();
    internal().stopUpdatingLocationAutoPaused();
    EXPECT_FALSE(internal().fUpdatingLocation);
    // The start and the automatic pause send one message each, and the pause comes last.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, 2));
    EXPECT_EQ(lastLocationSubscribe(), std::optional<bool>(false));

    // Posted on this (non-manager) thread; the resume runs on the manager's run loop.
    center.post("PXApplicationWillResignActiveNotification");
    settle();
    // The other notification name must leave the manager paused; otherwise the third message below
    // could not be credited to becoming active.
    EXPECT_TRUE(internal().fPaused);
    center.post("PXApplicationDidBecomeActiveNotification");
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessageLocation, 3));
    EXPECT_EQ(lastLocationSubscribe(), std::optional<bool>(true));
    EXPECT_FALSE(internal().fPaused);
    EXPECT_TRUE(internal().fUpdatingLocation);

    // The autopause status has no effect on this platform.
    TPNameValuePair status;
    status.set(kTPConnectionMessageAutopauseStatusKey, true);
    status.set(kTPConnectionMessageAutopauseOverrideKey, false);
    service_.send(kTPConnectionMessageAutopauseStatus, status);
    settle();
    settle();
    barrier();
    // The status says paused, and the handler passes it to pauseLocationUpdates, whose body is
    // empty. The count therefore stays at the three messages from start, pause and resume.
    EXPECT_EQ(service_.count(kTPConnectionMessageLocation), 3u);
    EXPECT_TRUE(internal().fUpdatingLocation);
    // Shows that the state was read, so the missing effect does not come from the handler's early
    // return.
    EXPECT_FALSE(log_.contains("could not get updated paused state"));
}

}  // namespace
