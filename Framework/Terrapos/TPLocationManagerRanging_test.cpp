// Peer ranging through the manager against the stand-in registration service:
// parameter and delegate checks, the idle/requesting/ranging state machine
// with its code-17 refusals on the next run-loop turn, the response timer
// (its fire date moved by the test) with private code 4, and results and
// errors decoded securely from the daemon's archives.
#include <gtest/gtest.h>

#include <cmath>

#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPException.h"
#include "Testing/TPLocationManagerTestSupport.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/RunLoop/TPRunLoopTimer.h"

namespace {

using Calls = std::vector<std::string>;

// Runs `f` and returns the text of the inconsistency exception it throws, or an empty string when
// it returns normally. Comparing with "" therefore asserts that a call was accepted. Other
// exception types are not caught here and fail the test by themselves.
template <class F>
std::string raised(F&& f) {
    try {
        f();
    } catch (const TPInternalInconsistencyException& e) {
        return e.what();
    }
    return "";
}

// The address is given as a whole number: 0xA appears as 00:00:00:00:00:0A in the recorded calls,
// and 0x112233445566 fills all six bytes.
_TPRangingPeerRef peer(uint64_t mac) { return _TPRangingPeer::initWithMacAddressAsUInt(mac, nullptr); }
TPArrayRef peers(std::initializer_list<uint64_t> macs) {
    TPArrayRef array = TPArray::create();
    for (uint64_t mac : macs) array->append(peer(mac));
    return array;
}

// Encodes an object graph the way the service sends it, as data inside a payload. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value, so after a failed
// encoding the test is marked failed but goes on.
TPDataRef archived(const TPObjectRef& root) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(TPKeyedArchiver::archivedData(root, bytes));
    return TPData::create(std::move(bytes));
}

// What the tests look at in one ranging message. The timeout starts at -1, which no call here
// sends, so an expected 0.0 must have come from the payload. The flags start false, so a false
// flag does not tell a missing key from a false one.
struct Sent {
    bool initiator = false, subscribe = false, hasPeers = false;
    double timeout = -1;
};
Sent decode(const TPNameValuePair& payload) {
    Sent s;
    payload.get(kTPConnectionMessageRangingPeerInitiatorKey, s.initiator);
    payload.get(kTPConnectionMessageSubscribeKey, s.subscribe);
    payload.get(kTPConnectionMessageRangingPeerTimeoutKey, s.timeout);
    TPObjectRef data;
    // Only the presence of the peers entry is noted; the archive inside it is not decoded.
    s.hasPeers = payload.get(kTPConnectionMessageRangingPeersKey, data);
    return s;
}

class TPLocationManagerRangingTest : public TPLocationManagerFixture {
protected:
    void SetUp() override {
        TPLocationManagerFixture::SetUp();
        setDelegate(calls_.delegate());
    }
    // Decodes the newest ranging message. Wait for the expected message first, or this may still
    // read the one before it.
    Sent lastSent() { return decode(service_.last(kTPConnectionMessagePeerRanging).payload); }
    // Counts from the start of the test, and so do the numbers given to `waitFor` on the service:
    // stops sent by the manager itself must be included in them.
    size_t sentCount() { return service_.count(kTPConnectionMessagePeerRanging); }
    // Set by the one-shot calls, requestRangingToPeers and respondToRangingFromPeers. The
    // continuous start calls set the other flag, read by `ranging`.
    bool requesting() { return internal().fRequestingRanging; }
    bool ranging() { return internal().fUpdatingRanging; }
    // A result carrying one distance to `mac`.
    void sendResult(uint64_t mac, double metres) {
        auto distance = _TPRangingPeerDistance::initWithPeer(peer(mac), TPDate::create(700000000.0),
                                                             TPNumber::createDouble(metres),
                                                             TPNumber::createDouble(0.5), true);
        TPNameValuePair payload;
        payload.set(kTPConnectionMessageRangingPeersKey,
                    TPObjectRef(archived(TPArray::create({distance}))));
        // Returns without waiting for delivery, so tests follow it with a wait on the recorded
        // calls.
        service_.send(kTPConnectionMessagePeerRanging, payload);
    }
};

TEST_F(TPLocationManagerRangingTest, ParameterAndDelegateChecks) {
    const std::string p = "Invalid parameter not satisfying: ";
    // A valid peer list, so the rows that use it can fail on the timeout alone.
    TPArrayRef one = peers({0x1});
    // Each row breaks one rule and keeps the other arguments valid. Both timeout limits are
    // exclusive: 0.0 and 120.0 are refused, while 119.9 is accepted further down. NaN is refused
    // because `timeout > 0.0` is false for it; a check turned round to `timeout <= 0.0` would let
    // it through.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string expected;
    } rows[] = {
        {"request none", [&] { manager_->requestRangingToPeers(nullptr, 1.0); }, p + "peers != nil"},
        {"request empty", [&] { manager_->requestRangingToPeers(TPArray::create(), 1.0); }, p + "peers.count > 0"},
        {"request zero", [&] { manager_->requestRangingToPeers(one, 0.0); }, p + "timeout > 0.0"},
        {"request NaN", [&] { manager_->requestRangingToPeers(one, std::nan("")); }, p + "timeout > 0.0"},
        {"request 120", [&] { manager_->requestRangingToPeers(one, 120.0); },
         p + "timeout < kTPPeerRangingRequestTimeoutSecondsMax"},
        {"respond 120", [&] { manager_->respondToRangingFromPeers(one, 120.0); },
         p + "timeout < kTPPeerRangingRequestTimeoutSecondsMax"},
        {"respond negative", [&] { manager_->respondToRangingFromPeers(one, -1.0); }, p + "timeout > 0.0"},
        {"start to none", [&] { manager_->startRangingToPeers(nullptr, 1); }, p + "peers != nil"},
        {"stop to empty", [&] { manager_->stopRangingToPeers(TPArray::create()); }, p + "peers.count > 0"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since all rows share one EXPECT line.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(raised(row.call), row.expected);
    }

    // This delegate gets the failure callback alone, so the error must name the missing result
    // callback. The manager is handed a pointer, so the local delegate has to outlive the calls
    // made through it.
    TPLocationManagerDelegate noResults = calls_.delegate({"rangingDidFailForPeerWithError"});
    manager_->setDelegate(&noResults);
    EXPECT_EQ(raised([&] { manager_->startRangingFromPeers(nullptr); }),
              "Delegate must respond to locationManager:didRangePeers:");
    // The reverse case: results can be delivered but failures cannot. It is tried on a stop call,
    // which shows that stops check the delegate too.
    TPLocationManagerDelegate noFailures = calls_.delegate({"didRangePeers"});
    manager_->setDelegate(&noFailures);
    EXPECT_EQ(raised([&] { manager_->stopRangingFromPeers(nullptr); }),
              "Delegate must respond to locationManager:rangingDidFailForPeer:withError:");
    manager_->setDelegate(nullptr);
    // With no delegate both callbacks are missing, and the message names didRangePeers, so that
    // one is checked first.
    EXPECT_EQ(raised([&] { manager_->requestRangingToPeers(one, 1.0); }),
              "Delegate must respond to locationManager:didRangePeers:");
    // The lock was released as the failure propagated: the manager still works.
    manager_->setDelegate(&delegate_);
    EXPECT_EQ(raised([&] { manager_->requestRangingToPeers(one, 119.9); }), "");
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging));
    barrier();
    // One message in total: the valid call sent it, and none of the refused calls before it sent
    // anything.
    EXPECT_EQ(sentCount(), 1u);
    EXPECT_EQ(lastSent().timeout, 119.9);
    EXPECT_TRUE(log_.contains("WRTT: received requestRangingToPeers, timeout, 119.900000"));
}

TEST_F(TPLocationManagerRangingTest, OneRequestAtATimeAndRefusalsPerPeer) {
    EXPECT_FALSE(requesting());
    manager_->requestRangingToPeers(peers({0x112233445566}), 2.5);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 1));
    Sent first = lastSent();
    EXPECT_TRUE(first.initiator);
    EXPECT_TRUE(first.subscribe);
    EXPECT_TRUE(first.hasPeers);
    EXPECT_EQ(first.timeout, 2.5);
    EXPECT_TRUE(requesting());
    // The service ends a request made as initiator, so the manager arms no time-out of its own for
    // it.
    EXPECT_EQ(internal().fRangingRequestTimer, nullptr);  // only a response has a timer

    // Refused while outstanding: one code-17 failure per peer, in order, on
    // the next run-loop turn; nothing sent.
    thread_.perform([&] {
        // All five calls run in one block on the run-loop thread. The loop cannot turn between
        // them, so the check for no calls at the end of the block does not race with the queued
        // refusals.
        manager_->requestRangingToPeers(peers({0xA, 0xB}), 1.0);
        manager_->respondToRangingFromPeers(peers({0xC}), 1.0);
        manager_->startRangingToPeers(peers({0xD}), 3);
        manager_->startRangingFromPeers(peers({0xE}));
        manager_->startRangingFromPeers(nullptr);  // refused with no peers: no call
        EXPECT_TRUE(calls_.calls().empty()) << "refusal reported inside the call";
    });
    // Two peers, then one for each of the next three calls and none for the last: 2 + 1 + 1 + 1 +
    // 0 = 5.
    ASSERT_TRUE(calls_.waitFor(5));
    // Gives a sixth, unwanted failure the time to show up before the list is compared.
    settle();
    EXPECT_EQ(calls_.calls(), (Calls{"rangeFail 00:00:00:00:00:0A kTPErrorDomain 17",
                                     "rangeFail 00:00:00:00:00:0B kTPErrorDomain 17",
                                     "rangeFail 00:00:00:00:00:0C kTPErrorDomain 17",
                                     "rangeFail 00:00:00:00:00:0D kTPErrorDomain 17",
                                     "rangeFail 00:00:00:00:00:0E kTPErrorDomain 17"}));
    EXPECT_TRUE(log_.contains("Ignoring requestRangingToPeers due to ongoing ranging"));
    EXPECT_TRUE(log_.contains("Ignoring respondToRangingFromPeers due to ongoing ranging."));
    EXPECT_TRUE(log_.contains("Ignoring startRangingToPeers due to ongoing ranging."));
    barrier();
    // Still the first request only, so the five refused calls sent nothing to the service.
    EXPECT_EQ(sentCount(), 1u);

    // The first result ends the request with a stop to no peers.
    calls_.clear();
    sendResult(0x112233445566, 3.25);
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_EQ(calls_.calls(), Calls{"ranged 1"});
    auto ranged = calls_.ranged();
    ASSERT_EQ(ranged.size(), 1u);
    ASSERT_EQ(ranged[0].size(), 1u);
    EXPECT_EQ(ranged[0][0]->peer()->macAddress(), 0x112233445566u);
    EXPECT_EQ(ranged[0][0]->distanceMeters()->doubleValue(), 3.25);
    EXPECT_FALSE(requesting());
    // The second message is the stop that the manager sends by itself once the result is in.
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 2));
    Sent stop = lastSent();
    EXPECT_TRUE(stop.initiator);
    EXPECT_FALSE(stop.subscribe);
    EXPECT_FALSE(stop.hasPeers);
    // An explicit zero from the payload, as the field would otherwise hold -1.
    EXPECT_EQ(stop.timeout, 0.0);

    // Idle again: a new request is accepted.
    manager_->requestRangingToPeers(peers({0x1}), 1.0);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 3));
    EXPECT_TRUE(requesting());
}

TEST_F(TPLocationManagerRangingTest, ContinuousRangingAndStops) {
    // A stop while idle still goes out.
    manager_->stopRangingToPeers(peers({0x1}));
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 1));
    Sent stop = lastSent();
    EXPECT_TRUE(stop.initiator);
    EXPECT_FALSE(stop.subscribe);
    // A stop made by the caller carries the caller's peers, unlike the one that follows a result
    // or a time-out.
    EXPECT_TRUE(stop.hasPeers);

    manager_->startRangingToPeers(peers({0x1}), 4);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 2));
    // The second argument of startRangingToPeers, 4, travels under the timeout key as 4.0.
    EXPECT_EQ(lastSent().timeout, 4.0);
    EXPECT_TRUE(lastSent().subscribe);
    EXPECT_TRUE(ranging());

    // Results do not end continuous ranging, and no stop is sent for them.
    sendResult(0x1, 1.0);
    sendResult(0x1, 2.0);
    ASSERT_TRUE(calls_.waitFor(2));
    EXPECT_TRUE(ranging());
    barrier();
    // The idle stop and the start make two; the two results added none.
    EXPECT_EQ(sentCount(), 2u);

    manager_->stopRangingToPeers(peers({0x1}));
    // The flag drops before the stop call returns, so no wait is needed. This stop is message
    // three, which makes the responder's start below message four.
    EXPECT_FALSE(ranging());

    // As responder: no peers are accepted.
    manager_->startRangingFromPeers(nullptr);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 4));
    Sent start = lastSent();
    EXPECT_FALSE(start.initiator);
    EXPECT_TRUE(start.subscribe);
    EXPECT_FALSE(start.hasPeers);
    EXPECT_TRUE(ranging());
    // An empty list is accepted here, while stopRangingToPeers raises on it.
    manager_->stopRangingFromPeers(TPArray::create());
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 5));
    EXPECT_FALSE(lastSent().initiator);
    EXPECT_FALSE(lastSent().subscribe);
    EXPECT_FALSE(ranging());

    // A stop whose message cannot go out is refused per peer.
    calls_.clear();
    // With the client invalidated the stop cannot be sent. The call does not raise; the failure
    // reaches the delegate as a code-17 refusal, like those for a busy manager.
    TPClientInvalidate(manager_->internalClient());
    manager_->stopRangingToPeers(peers({0x7}));
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_EQ(calls_.calls().back(), "rangeFail 00:00:00:00:00:07 kTPErrorDomain 17");

    EXPECT_TRUE(TPLocationManager::isPeerRangingAvailable());
    EXPECT_FALSE(TPLocationManager::isRangingAvailable());
    // The set exists and is empty, so callers can iterate over it without a null check.
    ASSERT_NE(manager_->rangedRegions(), nullptr);
    EXPECT_EQ(manager_->rangedRegions()->count(), 0u);
}

TEST_F(TPLocationManagerRangingTest, ResponseTimesOutWithPrivateCodeFour) {
    // Taken before the call, so that the fire date can be bracketed: no earlier than this time
    // plus 5 seconds, and no later than the time of the check plus 5 seconds.
    double before = TPAbsoluteTimeGetCurrent();
    manager_->respondToRangingFromPeers(peers({0x5}), 5.0);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 1));
    EXPECT_FALSE(lastSent().initiator);
    EXPECT_TRUE(lastSent().subscribe);
    EXPECT_TRUE(requesting());
    // A reference of the test's own: the manager drops its pointer when the timer is done, and the
    // timer's validity is checked after that.
    std::shared_ptr<TPRunLoopTimer> timer = internal().fRangingRequestTimer;
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isRepeating());
    EXPECT_GE(timer->fireDate(), before + 5.0);
    EXPECT_LE(timer->fireDate(), TPAbsoluteTimeGetCurrent() + 5.0);
    settle();
    // Nothing is reported while the timer is merely armed.
    EXPECT_TRUE(calls_.calls().empty());

    // Time passes: the timer fires now.
    timer->setFireDate(TPAbsoluteTimeGetCurrent());
    ASSERT_TRUE(calls_.waitFor(1));
    settle();
    // A time-out concerns the whole response and not one peer, so the failure is recorded with
    // "none" as its peer, and only once.
    EXPECT_EQ(calls_.calls(), Calls{"rangeFail none kTPErrorDomainPrivate 4"});
    EXPECT_FALSE(requesting());
    EXPECT_EQ(internal().fRangingRequestTimer, nullptr);
    EXPECT_FALSE(timer->isValid());
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 2));
    Sent stop = lastSent();
    // The automatic stop keeps the responder's role. After a request made as initiator the same
    // flag is true.
    EXPECT_FALSE(stop.initiator);
    EXPECT_FALSE(stop.subscribe);
    EXPECT_FALSE(stop.hasPeers);
    EXPECT_TRUE(log_.contains("WRTT: received onRangingRequestTimeout"));

    // A result before the time-out disarms the timer.
    calls_.clear();
    manager_->respondToRangingFromPeers(peers({0x5}), 5.0);
    // Read straight after the call, without a wait: the timer must be in place by the time
    // respondToRangingFromPeers returns.
    timer = internal().fRangingRequestTimer;
    ASSERT_NE(timer, nullptr);
    sendResult(0x5, 1.5);
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(internal().fRangingRequestTimer, nullptr);
    settle();
    // Only the result is recorded; a timer left armed could add a failure to this list later.
    EXPECT_EQ(calls_.calls(), Calls{"ranged 1"});
}

TEST_F(TPLocationManagerRangingTest, ErrorEventsAndUndecodableArchives) {
    // Leaves a request outstanding, so the test can see that an error ends it just as a result
    // does.
    manager_->requestRangingToPeers(peers({0x1}), 1.0);
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 1));

    TPNameValuePair failure;
    // Peers and errors travel as two separate archived arrays and are matched by position: 0xA
    // gets code 21 and 0xB gets code 22.
    failure.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(archived(peers({0xA, 0xB}))));
    failure.set("kTPConnectionMessageErrorsKey",
                TPObjectRef(archived(TPArray::create({TPError::create(kTPErrorDomain, 21),
                                                      TPError::create(kTPErrorDomain, 22)}))));
    service_.send(kTPConnectionMessagePeerRangingError, failure);
    ASSERT_TRUE(calls_.waitFor(2));
    EXPECT_EQ(calls_.calls(), (Calls{"rangeFail 00:00:00:00:00:0A kTPErrorDomain 21",
                                     "rangeFail 00:00:00:00:00:0B kTPErrorDomain 22"}));
    EXPECT_FALSE(requesting());  // the error ended the request
    ASSERT_TRUE(service_.waitFor(kTPConnectionMessagePeerRanging, 2));
    EXPECT_FALSE(lastSent().subscribe);

    // Counts that differ drop the event; so does a missing value.
    calls_.clear();
    TPNameValuePair mismatch;
    // Two peers against one error: pairing by position would leave 0xB without an error, so
    // neither peer is reported.
    mismatch.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(archived(peers({0xA, 0xB}))));
    mismatch.set("kTPConnectionMessageErrorsKey",
                 TPObjectRef(archived(TPArray::create({TPError::create(kTPErrorDomain, 21)}))));
    service_.send(kTPConnectionMessagePeerRangingError, mismatch);
    TPNameValuePair peersOnly;
    peersOnly.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(archived(peers({0xA}))));
    service_.send(kTPConnectionMessagePeerRangingError, peersOnly);
    // The log shows that a bad event has been handled. The two settles that follow give both
    // events time to reach the delegate, so that the empty list means something.
    ASSERT_TRUE(TPWaitUntil(
        [&] { return log_.contains("Invalid parameter not satisfying: [peers count] == [errors count]"); }));
    settle();
    settle();
    EXPECT_TRUE(calls_.calls().empty());

    // Results: garbage, and an archive holding a class outside the allowed
    // ones, reach the delegate as no distances.
    TPNameValuePair garbage;
    // 14 is the length of the text without its terminating zero.
    garbage.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(TPData::create("not an archive", 14)));
    service_.send(kTPConnectionMessagePeerRanging, garbage);
    TPNameValuePair foreign;
    // A well-formed archive, but of a string where distances are expected, so it is the class
    // check that refuses it and not the parser.
    foreign.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(archived(TPArray::create({TPStr("text")}))));
    service_.send(kTPConnectionMessagePeerRanging, foreign);
    // The third case has no peers entry at all, and it too arrives as an empty result.
    service_.send(kTPConnectionMessagePeerRanging, TPNameValuePair());
    ASSERT_TRUE(calls_.waitFor(3));
    EXPECT_EQ(calls_.calls(), (Calls{"ranged 0", "ranged 0", "ranged 0"}));
}

}  // namespace

namespace {

// A refusal queued when the caller lets go of the manager still arrives: the
// queued block keeps the manager alive until it has run, on the manager's
// thread. A delegate may start ranging again from inside a failure call.
TEST_F(TPLocationManagerRangingTest, QueuedRefusalOutlivesTheCallersReference) {
    // A weak reference watches the manager's lifetime without extending it.
    std::weak_ptr<TPLocationManager> weak = manager_;
    // Lets only the first failure start ranging again. Without this limit each refusal would queue
    // another one, and the calls would never end.
    int reentered = 0;
    TPLocationManagerDelegate d = calls_.delegate();
    // The recording callback is copied before it is replaced, and the lambda holds that copy by
    // value; calling through `d` instead would make it call itself.
    auto record = d.rangingDidFailForPeerWithError;
    d.rangingDidFailForPeerWithError = [&, record](TPLocationManager& m, const _TPRangingPeerRef& p,
                                                   const TPErrorRef& e) {
        record(m, p, e);
        // Still requesting: refused again, reported after this call returns.
        if (reentered++ == 0) m.requestRangingToPeers(peers({0x9}), 1.0);
    };
    setDelegate(d);
    thread_.perform([&] {
        // The first request is accepted and the second is refused because of it. The reset happens
        // in the same block, so the queued refusal cannot have run before the caller's reference
        // is gone.
        manager_->requestRangingToPeers(peers({0x1}), 1.0);
        manager_->requestRangingToPeers(peers({0x2}), 1.0);
        manager_.reset();
        EXPECT_FALSE(weak.expired()) << "the queued refusal holds the manager";
    });
    ASSERT_TRUE(calls_.waitFor(2));
    settle();
    // 0x1 is absent because its request was accepted. 0x9 comes from the nested request, which was
    // refused while the first was still outstanding.
    EXPECT_EQ(calls_.calls(), (Calls{"rangeFail 00:00:00:00:00:02 kTPErrorDomain 17",
                                     "rangeFail 00:00:00:00:00:09 kTPErrorDomain 17"}));
    // Once the last queued block has run nothing holds the manager, and the request that is still
    // outstanding does not keep it alive either.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
