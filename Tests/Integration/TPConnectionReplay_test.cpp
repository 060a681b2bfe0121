// The promise of the daemon connection, shown against a real terraposd:
// every client's registration and cached subscriptions survive the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>

#include "Daemon/Core/TPConnectionClient.h"
#include "Daemon/terraposd/TPDaemonMessages.h"
#include "System/IPC/TPIPCFrame.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

// The names are spelled out as literals, so the tests also fail when the strings that the client
// and the daemon exchange change.
constexpr const char* kRegistration = "kTPConnectionMessageRegistration";
constexpr const char* kLocation = "kTPConnectionMessageLocation";
constexpr const char* kActivityType = "kTPConnectionMessageActivityType";
constexpr const char* kPurpose = "kTPConnectionMessagePurpose";
constexpr const char* kShowPrompt = "kTPConnectionMessageShowLocationPrompt";
constexpr const char* kWatchdog = "kTPConnectionMessageWatchdog";
constexpr const char* kAuthorization = "kTPConnectionMessageAuthorizationStatus";

TPNameValuePair registrationPayload(const std::string& bundle) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageBundleIdentifierKey", bundle);
    return p;
}
// The accuracy and distance keys go only with a subscription; an unsubscribe carries the subscribe
// flag alone, which the daemon accepts as a complete payload.
TPNameValuePair locationPayload(bool subscribe) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageSubscribeKey", subscribe);
    if (subscribe) {
        p.set("kTPConnectionMessageDesiredAccuracyKey", 100);
        p.set("kTPConnectionMessageDistanceFilterKey", 5.0);
        p.set("kTPConnectionMessageDynamicAccuracyReductionKey", false);
    }
    return p;
}
TPNameValuePair activityPayload(long type) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageActivityTypeKey", type);
    return p;
}
TPNameValuePair purposePayload(const char* text) {
    TPNameValuePair p;
    p.set("kTPConnectionMessagePurposeKey", text);
    return p;
}
TPNameValuePair enabledPayload(int on) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageEnabledKey", on);
    return p;
}

// One library-side client: a connection client on its own owner queue, with
// what its handlers saw.
struct TestClient {
    explicit TestClient(const char* bundle) : bundle(bundle) {
        queue = TPDispatchQueue::create(std::string("test.client.") + bundle);
        // The last argument names the message that goes out first on a new connection, whatever
        // the order in which messages were cached.
        client = std::make_unique<TPConnectionClient>(kTPDaemonRegistrationServiceName, queue, kRegistration);
    }
    // Destroys the connection client while the queue and the shared state still exist. Left to the
    // members' own order, the state pointer would be released before the client.
    ~TestClient() { client.reset(); }

    void recordMessagesNamed(const std::string& name) {
        // The handler gets its own reference to the state and not this object, so a handler that
        // runs late still has a valid mutex and list.
        auto s = state;
        client->setHandlerForMessage(name, [s](std::shared_ptr<TPConnectionMessage> m) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->received.push_back(m->getName());
        });
    }
    size_t receivedCount(const std::string& name) {
        std::lock_guard<std::mutex> lock(state->mutex);
        size_t n = 0;
        for (auto& r : state->received) n += r == name;
        return n;
    }
    // A request the daemon answers after everything sent before it: when it
    // returns true, the daemon has handled all earlier messages.
    bool roundTrip(double seconds = 10.0) {
        // Shared with the reply handler, because a reply can come after the wait has timed out and
        // this call has returned. The value is 0 while waiting, 1 for a watchdog reply and -1 for
        // a null or different one.
        auto done = std::make_shared<std::atomic<int>>(0);
        client->sendMessageWithReply(TPConnectionMessage(kWatchdog), [done](std::shared_ptr<TPConnectionMessage> m) {
            done->store(m && m->getName() == kWatchdog ? 1 : -1);
        });
        // The wait ends at any answer, and the second test then separates good from bad: a wrong
        // reply gives false at once, while silence gives false after the timeout.
        return TPWaitUntil([&] { return done->load() != 0; }, seconds) && done->load() == 1;
    }
    // Caches three messages in the order registration, location, activity type, which is the order
    // the replay tests expect. The activity type comes last, so once the daemon has seen it the
    // whole replay is in. The return value is that of the last send alone.
    bool registerAndSubscribe() {
        client->sendMessage(TPConnectionMessage(kRegistration, registrationPayload(bundle)), true);
        client->sendMessage(TPConnectionMessage(kLocation, locationPayload(true)), true);
        return client->sendMessage(TPConnectionMessage(kActivityType, activityPayload(3)), true);
    }

    // Kept apart from TestClient so that handlers can share ownership of it; the mutex guards the
    // list between the handlers and the test thread.
    struct State {
        std::mutex mutex;
        std::vector<std::string> received;
    };
    std::string bundle;
    std::shared_ptr<TPDispatchQueue> queue;
    std::unique_ptr<TPConnectionClient> client;
    std::shared_ptr<State> state = std::make_shared<State>();
};

// The daemon is not started by the fixture, so a test can create clients while the service is
// absent and choose when to start it.
class TerraposdTest : public TPDaemonTest {
protected:
    TerraposdTest() : TPDaemonTest({.prefix = "tp-terraposd"}) {}
    void SetUp() override {
        // A fatal assertion in the base SetUp leaves only that function; the wrapper turns it into
        // a return from here as well.
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        log_ = std::make_unique<TPLogCapture>();
        // Noted after the log capture is set up, so anything the capture holds open is already
        // part of the baseline.
        noteOpenDescriptors();
    }

    void TearDown() override {
        // Runs before the base TearDown, while the daemon object can still be asked about its
        // process.
        expectCleanShutdown();
        TPDaemonTest::TearDown();
        log_.reset();
    }

    void startDaemon() { ASSERT_TRUE(daemon_->start()) << daemon_->log(); }

    // The daemon's sessions once `n` are registered and `ready` holds for
    // every one of them (a fresh list is fetched each time).
    std::vector<TPDaemonSessionInfo> waitForSessions(size_t n,
                                                     const std::function<bool(const TPDaemonSessionInfo&)>& ready) {
        // Holds the list of the latest poll, which is returned even when the wait times out and
        // may then contain sessions that are not ready. Callers therefore check the size and
        // contents themselves.
        std::vector<TPDaemonSessionInfo> sessions;
        TPWaitUntil([&] {
            sessions = daemon_->sessions();
            size_t ok = 0;
            // Counts the sessions that meet both conditions; ready is not called for a session
            // that is still unregistered.
            for (auto& s : sessions) ok += s.registered && ready(s);
            return ok >= n;
        });
        return sessions;
    }

    std::unique_ptr<TPLogCapture> log_;
};

TEST_F(TerraposdTest, DaemonAbsentAtStartGetsCachedMessagesOnceRegistrationFirst) {
    TestClient c("com.example.absent");
    c.recordMessagesNamed(kRegistration);
    // The service is not there: the connection is invalidated and dropped.
    ASSERT_TRUE(TPWaitUntil([&] { return log_->contains("Destroying connection\n"); }));
    // Cached sends only fill the cache; the uncached one is lost. The
    // subscription is cached before the registration, which still goes first.
    EXPECT_FALSE(c.client->sendMessage(TPConnectionMessage(kLocation, locationPayload(true)), true));
    // False says that nothing could be sent now. The message is cached all the same, as its
    // arrival after the start shows.
    EXPECT_FALSE(c.client->sendMessage(TPConnectionMessage(kRegistration, registrationPayload(c.bundle)), true));
    EXPECT_FALSE(c.client->sendMessage(TPConnectionMessage(kPurpose, purposePayload("testing")), true));
    EXPECT_FALSE(c.client->sendMessage(TPConnectionMessage(kShowPrompt, enabledPayload(1)), false));

    startDaemon();
    // The purpose was the last message cached, so its arrival means that the replay before it is
    // complete.
    auto sessions = waitForSessions(1, [](const TPDaemonSessionInfo& s) { return s.count(kPurpose) >= 1; });
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(c.roundTrip());
    // Fetched again, since the list from the wait was taken before the watchdog message of the
    // round trip.
    sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    // Comparing the full list checks order and number together: registration moved to the front,
    // each cached message once, then the watchdog of the round trip. A second replay would add
    // entries and fail.
    EXPECT_EQ(s.recent, (std::vector<std::string>{kRegistration, kLocation, kPurpose, kWatchdog}));
    EXPECT_EQ(s.count(kShowPrompt), 0);
    std::string bundle;
    ASSERT_TRUE(s.subscriptions.count(kRegistration));
    EXPECT_TRUE(s.subscriptions.at(kRegistration).get("kTPConnectionMessageBundleIdentifierKey", bundle));
    EXPECT_EQ(bundle, c.bundle);

    // The daemon answered the registration; the payload is on record.
    ASSERT_TRUE(TPWaitUntil([&] { return c.receivedCount(kRegistration) == 1; }));
    TPNameValuePair answer;
    ASSERT_TRUE(c.client->getLastReceived(kRegistration, answer));
    // Starts at -1, so the 0 checked below must come from the daemon's answer and not from the
    // initial value.
    int result = -1;
    EXPECT_TRUE(answer.get(kTPConnectionMessageResultKey, result));
    EXPECT_EQ(result, 0);
}

TEST_F(TerraposdTest, KilledDaemonGetsRegistrationThenEverySubscriptionAgain) {
    startDaemon();
    // Two clients with separate connections, to show that each one replays its own cache after the
    // same loss.
    TestClient a("com.example.a"), b("com.example.b");
    std::vector<TestClient*> clients = {&a, &b};
    std::atomic<int> interruptions{0};
    for (TestClient* c : clients) {
        // The interruption handler sends a marker while the daemon is away:
        // it is held, and the replay built at the reconnect goes ahead of it.
        TPConnectionClient* raw = c->client.get();
        c->client->setInterruptionHandler([raw, &interruptions] {
            raw->sendMessage(TPConnectionMessage(kWatchdog), false);
            // Counted after the send, so when the test sees 2, both markers have been handed to
            // their connections before the daemon comes back.
            ++interruptions;
        });
        ASSERT_TRUE(c->registerAndSubscribe());
        // Sent uncached over a working connection: the old session must show it once and the new
        // session not at all.
        EXPECT_TRUE(c->client->sendMessage(TPConnectionMessage(kShowPrompt, enabledPayload(1)), false));
        // Makes sure the daemon has handled everything sent so far, so the counts below are final
        // and the kill does not cut off a message on its way.
        ASSERT_TRUE(c->roundTrip());
    }
    auto before = daemon_->sessions();
    ASSERT_EQ(before.size(), 2u);
    for (auto& s : before) {
        EXPECT_EQ(s.count(kShowPrompt), 1);
        EXPECT_EQ(s.count(kLocation), 1);
    }

    daemon_->kill9();
    // Both clients must have noticed the loss before the restart, otherwise a marker might be sent
    // after the reconnect and prove nothing about the order.
    ASSERT_TRUE(TPWaitUntil([&] { return interruptions.load() == 2; }));
    startDaemon();
    // The activity type ends each client's replay, so this waits until both replays have reached
    // the daemon.
    auto after = waitForSessions(2, [](const TPDaemonSessionInfo& s) { return s.count(kActivityType) >= 1; });
    for (TestClient* c : clients) ASSERT_TRUE(c->roundTrip());
    after = daemon_->sessions();
    ASSERT_EQ(after.size(), 2u);
    for (auto& s : after) {
        SCOPED_TRACE(s.id);
        // The first watchdog is the marker sent during the interruption, the second comes from the
        // round trip above. The marker stands behind the three replayed messages although it was
        // sent before the connection existed again.
        EXPECT_EQ(s.recent, (std::vector<std::string>{kRegistration, kLocation, kActivityType, kWatchdog, kWatchdog}));
        EXPECT_EQ(s.count(kShowPrompt), 0) << "an uncached message was replayed";
        bool subscribe = false;
        ASSERT_TRUE(s.subscriptions.count(kLocation));
        EXPECT_TRUE(s.subscriptions.at(kLocation).get("kTPConnectionMessageSubscribeKey", subscribe));
        EXPECT_TRUE(subscribe);
    }
    // At least one line for each of the two clients; the number is not fixed from above.
    EXPECT_GE(log_->count("Connection interrupted!\n"), 2u);
}

TEST_F(TerraposdTest, UncachedResendStopsReplayAndUnhandledMessagesAreDropped) {
    startDaemon();
    TestClient c("com.example.uncache");
    ASSERT_TRUE(c.registerAndSubscribe());
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kPurpose, purposePayload("first")), true));
    // Sending a cached name again without caching drops the stored value, so neither "first" nor
    // "again" is replayed later. The message itself still goes out now.
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kPurpose, purposePayload("again")), false));
    // Exactly one line: the cached sends before it do not cause the warning, only the uncached
    // send of a name that was in the cache.
    EXPECT_EQ(log_->count("Sending an un-cached message without first clearing the previously cached value\n"), 1u);
    ASSERT_TRUE(c.roundTrip());

    // No handler and no default handler: the message is logged and dropped,
    // and nothing is recorded for the getters.
    auto sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    TPNameValuePair status;
    status.set("kTPConnectionMessageStatusKey", 3);
    // Addressed to this one session by its id; the result counts the sessions the message went to.
    ASSERT_EQ(daemon_->sendMessage(kAuthorization, status, sessions[0].id), 1);
    ASSERT_TRUE(TPWaitUntil([&] { return log_->contains("Unhandled message kTPConnectionMessageAuthorizationStatus\n"); }));
    TPNameValuePair out;
    EXPECT_FALSE(c.client->getLastReceived(kAuthorization, out));

    daemon_->kill9();
    startDaemon();
    // Serves as a wait only. The activity type comes last in what remains of the cache, and the
    // list is read afresh after the round trip.
    waitForSessions(1, [](const TPDaemonSessionInfo& s) { return s.count(kActivityType) >= 1; });
    ASSERT_TRUE(c.roundTrip());
    sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // The location count of 1 below shows that the replay did take place, so a purpose count of 0
    // means the name was left out and not that nothing came.
    EXPECT_EQ(sessions[0].count(kPurpose), 0) << "the un-cached name is still replayed";
    EXPECT_EQ(sessions[0].count(kLocation), 1);
}

TEST_F(TerraposdTest, EventsAfterTheClientIsDestroyedHaveNoEffect) {
    startDaemon();
    // Held by pointer so that the test can destroy the client in the middle of the traffic.
    auto c = std::make_unique<TestClient>("com.example.destroyed");
    auto handled = std::make_shared<std::atomic<int>>(0);
    // The default handler receives messages without a handler of their own, here all of them. It
    // owns a share of the counter, so the count stays readable after the client is gone.
    c->client->setDefaultMessageHandler([handled](std::shared_ptr<TPConnectionMessage>) { ++*handled; });
    ASSERT_TRUE(c->registerAndSubscribe());
    ASSERT_TRUE(c->roundTrip());
    // The registration answer and the authorization status that follows it.
    ASSERT_TRUE(TPWaitUntil([&] { return handled->load() >= 2; }));

    // A burst of messages is on its way when the client goes.
    auto sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    TPNameValuePair status;
    status.set("kTPConnectionMessageStatusKey", 3);
    // Sent without waiting for delivery, so that some may still be under way or queued when the
    // client is destroyed.
    for (int i = 0; i < 20; ++i) daemon_->sendMessage(kAuthorization, status, sessions[0].id);
    c.reset();
    // Read after the destruction has returned. Messages handled before that moment are allowed, so
    // the number itself does not matter, only that it stays the same.
    int seen = handled->load();
    // The daemon sees the client go; a restart and its notification follow.
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->sessions().empty(); }));
    daemon_->kill9();
    startDaemon();
    // A destroyed client must not reconnect when the service appears again; a session here would
    // mean that part of it is still listening.
    EXPECT_TRUE(daemon_->sessions().empty());
    EXPECT_EQ(handled->load(), seen);
}

// Connects a raw socket to the registration service.
int rawConnect(const std::string& path) {
    // Close-on-exec keeps the descriptor out of programs the test process starts. An inherited
    // copy would hold the connection open after the close here.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Writes at most the size of sun_path and terminates the string; a path that does not fit is
    // cut short.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TerraposdTest, HostilePeersAreDroppedAndOtherClientsCarryOn) {
    startDaemon();
    TestClient good("com.example.good");
    good.recordMessagesNamed(kAuthorization);
    ASSERT_TRUE(good.registerAndSubscribe());
    ASSERT_TRUE(good.roundTrip());

    const std::string path = TPIPCServicePath(kTPDaemonRegistrationServiceName, true);
    // Announces a body one byte over the limit and is sent without any body, so the daemon has to
    // decide from the header alone.
    TPIPCFrameHeader oversize{kTPIPCFrameMagic, kTPIPCFrameVersion, 0, 1, 0, kTPIPCMaxBodyLength + 1, 0};
    // The announced length of 9 matches the bytes that follow, a type byte and eight bytes of
    // value. The frame is therefore complete, and what is wrong with it is the type of its
    // top-level value.
    TPIPCFrameHeader notDictionary{kTPIPCFrameMagic, kTPIPCFrameVersion, 0, 1, 0, 9, 0};
    // The header and an int64 at top level.
    std::vector<uint8_t> notDictionaryFrame(sizeof notDictionary + 9, 0);
    // The header goes to the front of a zero-filled buffer, so after the two assignments below the
    // remaining value bytes are 0.
    std::memcpy(notDictionaryFrame.data(), &notDictionary, sizeof notDictionary);
    notDictionaryFrame[sizeof notDictionary] = 0x02;
    notDictionaryFrame[sizeof notDictionary + 1] = 1;
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"garbage", std::vector<uint8_t>(64, 0xA5)},
        {"oversize length", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&oversize),
                                                 reinterpret_cast<uint8_t*>(&oversize) + sizeof oversize)},
        {"top level not a dictionary", notDictionaryFrame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a connection of its own, because the daemon closes the one before it.
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it the signal
        // would end the whole test process.
        ASSERT_EQ(send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.bytes.size()));
        // The daemon drops the peer: our end reads end-of-file.
        char byte;
        // Blocks until the daemon acts. A return of 0 is an orderly end of the stream, while data
        // or an error would fail the check.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
    // Polled, since a dropped peer may stay in the list for a moment; the session left over is
    // that of the well-behaved client.
    ASSERT_TRUE(TPWaitUntil([&] { return daemon_->sessions().size() == 1; }));
    EXPECT_TRUE(daemon_->alive());

    auto sessions = daemon_->sessions();
    TPNameValuePair status;
    status.set("kTPConnectionMessageStatusKey", 3);
    // The daemon already sent one status after registration.
    const auto before = good.receivedCount(kAuthorization);
    ASSERT_EQ(daemon_->sendMessage(kAuthorization, status), 1);
    // Waits for exactly one more than before, so the status that followed the registration is not
    // taken for this one.
    ASSERT_TRUE(TPWaitUntil([&] { return good.receivedCount(kAuthorization) == before + 1; }));
    TPNameValuePair out;
    int value = -1;
    ASSERT_TRUE(good.client->getLastReceived(kAuthorization, out));
    EXPECT_TRUE(out.get("kTPConnectionMessageStatusKey", value));
    EXPECT_EQ(value, 3);
}

TEST_F(TerraposdTest, SessionActsOnlyOnRegistrationMessagesUntilRegistered) {
    startDaemon();
    // A client that subscribes before it registers (no cached registration).
    TestClient c("com.example.early");
    // Not cached, so the location appears in the daemon's counts only as often as the test sends
    // it.
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kLocation, locationPayload(true)), false));
    ASSERT_TRUE(c.roundTrip());  // the watchdog is allowed and answered
    auto sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].registered);
    // The message is recorded as ignored and leaves no subscription behind, and the session stays
    // open.
    EXPECT_EQ(sessions[0].ignored[kLocation], 1);
    EXPECT_FALSE(sessions[0].subscriptions.count(kLocation));
    // Malformed payloads are refused too, after registration.
    TPNameValuePair wrong;
    // A string where the daemon expects a boolean: the session is registered by the time this
    // arrives, so the refusal is due to the payload alone.
    wrong.set("kTPConnectionMessageSubscribeKey", "yes");
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kRegistration, registrationPayload(c.bundle)), true));
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kLocation, wrong), false));
    ASSERT_TRUE(c.client->sendMessage(TPConnectionMessage(kLocation, locationPayload(false)), false));
    ASSERT_TRUE(c.roundTrip());
    sessions = daemon_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].registered);
    // The early subscription and the string payload make 2. The unsubscribe is the one that was
    // accepted.
    EXPECT_EQ(sessions[0].ignored[kLocation], 2);
    // Counts every location message received, ignored ones included: the early one, the malformed
    // one and the unsubscribe make 3.
    EXPECT_EQ(sessions[0].count(kLocation), 3);
    // Starts as true, so reading false proves that the value came from the stored unsubscribe
    // payload.
    bool subscribe = true;
    ASSERT_TRUE(sessions[0].subscriptions.count(kLocation));
    EXPECT_TRUE(sessions[0].subscriptions.at(kLocation).get("kTPConnectionMessageSubscribeKey", subscribe));
    EXPECT_FALSE(subscribe);
}

TEST_F(TerraposdTest, ControlRefusesNamesTheDaemonDoesNotSend) {
    startDaemon();
    TPNameValuePair empty;
    auto args = TPDictionary::create();
    // Begins with the full name of a real message, so a comparison by prefix would wrongly let it
    // through.
    args->set("Name", TPStr("kTPConnectionMessageRegistrationBogus"));
    auto reply = daemon_->control("SendMessage", args);
    // A refusal is a normal reply that carries an Error string. The reply has to be checked first,
    // because the next line reads through it.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->getAs<TPString>("Error"));
    reply = daemon_->control("NoSuchCommand");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->getAs<TPString>("Error"));
    // Shutdown through the control service ends the process cleanly.
    reply = daemon_->control("Shutdown");
    ASSERT_TRUE(reply);
    // The reply can arrive before the process has ended, so its end is polled for.
    ASSERT_TRUE(TPWaitUntil([&] { return !daemon_->alive(); }));
}

}  // namespace
