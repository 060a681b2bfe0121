#include "Daemon/Core/TPConnectionClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "Testing/TPIPCTestSupport.h"
#include "System/Notify/TPNotify.h"
#include "Testing/TPLogCapture.h"

namespace {

// Given to the client as its registration name and also used as a message name; that match is how
// a replay finds the cached message that has to go first.
constexpr const char* kRegistration = "kTPConnectionMessageRegistration";

class TPConnectionClientTest : public TPIPCTestEnvironment {
protected:
    // The base class goes first because queue_ comes from it and the service is built on that
    // queue. The service is left unstarted here.
    void SetUp() override {
        TPIPCTestEnvironment::SetUp();
        owner_ = TPDispatchQueue::create("owner");
        serviceHolder_ = std::make_unique<TPIPCTestService>(kTPDaemonRegistrationServiceName, queue_);
    }
    // Reverse of SetUp: the service goes while the base environment it was built on still stands.
    // Clients are locals of the test bodies, so they are already gone by now.
    void TearDown() override {
        serviceHolder_.reset();
        TPIPCTestEnvironment::TearDown();
    }
    // The names the in-process service has received, in order.
    std::vector<std::string> receivedNames() {
        // A message without a text name is skipped, so the result can be shorter than the
        // recorder's list.
        std::vector<std::string> names;
        for (const auto& m : service().recorder.messages())
            if (auto n = m->getAs<TPString>(kTPConnectionMessageNameKey)) names.push_back(n->str());
        return names;
    }
    TPNameValuePair payload(const char* key, int value) {
        TPNameValuePair p;
        p.set(key, value);
        return p;
    }

    TPLogCapture log_;
    std::shared_ptr<TPDispatchQueue> owner_;
    std::unique_ptr<TPIPCTestService> serviceHolder_;
    TPIPCTestService& service() { return *serviceHolder_; }
};

TEST_F(TPConnectionClientTest, QueuesAreLabelledAfterTheObjectAndEventsTargetTheOwner) {
    ASSERT_TRUE(service().start());
    TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
    // The prefix is 37 characters, so the printed address and the terminator fit easily in 128;
    // snprintf would cut the text rather than overrun.
    char expected[128];
    snprintf(expected, sizeof expected, "com.orvane.Terrapos.ConnectionClient.%p", static_cast<void*>(&client));
    EXPECT_EQ(client.workQueue()->label(), expected);
    EXPECT_EQ(client.eventsQueue()->label(), std::string(expected) + ".events");
    EXPECT_EQ(client.eventsQueue()->target(), owner_);
    // There is no wait here, so the connection has to be created, and the line logged, by the time
    // the constructor returns.
    EXPECT_TRUE(log_.contains("Creating connection\n"));
}

TEST_F(TPConnectionClientTest, ReplayWithoutRegistrationStillSendsTheRest) {
    ASSERT_TRUE(service().start());
    TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
    ASSERT_TRUE(client.sendMessage(TPConnectionMessage("kTPConnectionMessagePurpose"), true));
    // The one cached message was already sent above, so this replay delivers it a second time: one
    // send plus one replay gives the two copies expected below. Nothing is cached under the
    // registration name, which is logged but does not stop the rest.
    client.sendCachedMessages();
    EXPECT_TRUE(log_.contains("No cached registration message\n"));
    EXPECT_TRUE(log_.contains("Sending cached messages to daemon\n"));
    ASSERT_TRUE(service().recorder.waitFor(TPIPCEventType::Message, 2));
    EXPECT_EQ(receivedNames(), (std::vector<std::string>{"kTPConnectionMessagePurpose", "kTPConnectionMessagePurpose"}));
}

TEST_F(TPConnectionClientTest, LastReceivedIsOnRecordBeforeTheHandlerRuns) {
    ASSERT_TRUE(service().start());
    TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
    TPNameValuePair out;
    EXPECT_FALSE(client.getLastReceived("kTPConnectionMessageAuthorizationStatus", out));
    // -1 means the handler has not run yet. The wait below ends on the first other value, here the
    // 3 carried by the status message.
    std::atomic<int> seenInHandler{-1};
    client.setHandlerForMessage("kTPConnectionMessageAuthorizationStatus",
                                [&](std::shared_ptr<TPConnectionMessage>) {
                                    TPNameValuePair inside;
                                    int status = -1;
                                    if (client.getLastReceived("kTPConnectionMessageAuthorizationStatus", inside))
                                        inside.get("kTPConnectionMessageStatusKey", status);
                                    seenInHandler = status;
                                });
    EXPECT_TRUE(log_.contains("Setting handler for message kTPConnectionMessageAuthorizationStatus\n"));
    ASSERT_TRUE(client.sendMessage(TPConnectionMessage(kRegistration), true));
    // The service can only send to a client that has connected, so peers()[0] must not be read
    // before this wait succeeds.
    ASSERT_TRUE(service().waitForPeers(1));
    TPConnectionMessage status("kTPConnectionMessageAuthorizationStatus",
                               payload("kTPConnectionMessageStatusKey", 3));
    ASSERT_TRUE(service().peers()[0]->send(status.createIPCDictionary()));
    ASSERT_TRUE(TPWaitUntil([&] { return seenInHandler.load() != -1; }));
    EXPECT_EQ(seenInHandler.load(), 3);
    // A later message without a payload replaces the earlier one on record.
    seenInHandler = -2;
    // This message has no status field, so the handler stores its local default of -1. That is why
    // the marker was changed to -2: waiting for a value other than -1 would never end. Had the old
    // payload stayed on record, the handler would have read 3 again.
    ASSERT_TRUE(service().peers()[0]->send(
        TPConnectionMessage("kTPConnectionMessageAuthorizationStatus").createIPCDictionary()));
    ASSERT_TRUE(TPWaitUntil([&] { return seenInHandler.load() != -2; }));
    EXPECT_EQ(seenInHandler.load(), -1);
    client.clearLastReceived("kTPConnectionMessageAuthorizationStatus");
    EXPECT_FALSE(client.getLastReceived("kTPConnectionMessageAuthorizationStatus", out));

    // A message nobody handles is dropped with its log line.
    ASSERT_TRUE(service().peers()[0]->send(TPConnectionMessage("kTPConnectionMessageBatch").createIPCDictionary()));
    // Neither a handler for this name nor a default handler was set, so the message has nowhere to
    // go.
    EXPECT_TRUE(TPWaitUntil([&] { return log_.contains("Unhandled message kTPConnectionMessageBatch\n"); }));
}

TEST_F(TPConnectionClientTest, WithoutAServiceSendsFailAndRepliesComeBackEmpty) {
    TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
    // Until the failed connection is dropped, the transport may still take messages and a send
    // could return true. The checks below need the state without a connection.
    ASSERT_TRUE(TPWaitUntil([&] { return log_.contains("Destroying connection\n"); }));
    EXPECT_FALSE(client.sendMessage(TPConnectionMessage("kTPConnectionMessageWatchdog"), false));
    std::atomic<int> calls{0};
    bool nullMessage = false;
    // Without a connection the handler runs inside the call, before it returns. So the count is
    // checked without waiting and nullMessage can be a plain bool.
    EXPECT_FALSE(client.sendMessageWithReply(TPConnectionMessage("kTPConnectionMessageWatchdog"),
                                             [&](std::shared_ptr<TPConnectionMessage> m) {
                                                 nullMessage = m == nullptr;
                                                 ++calls;
                                             }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(nullMessage);
    // The daemon's start notification brings the connection back with the cache.
    EXPECT_FALSE(client.sendMessage(TPConnectionMessage(kRegistration), true));
    // The registration send above returned false but its payload was kept for replay. The two
    // watchdog messages were not cached, so only the registration arrives. The service starts
    // before the notification is posted so that the new connection finds it.
    ASSERT_TRUE(service().start());
    ASSERT_TRUE(TPNotifyPost(kTPDaemonRegistrationServiceName));
    ASSERT_TRUE(service().recorder.waitFor(TPIPCEventType::Message, 1));
    EXPECT_EQ(receivedNames(), (std::vector<std::string>{kRegistration}));
}

TEST_F(TPConnectionClientTest, AStartNoticeAheadOfTheFailedConnectionsDropStillConnects) {
    // The owner's queue is held, so the failed first connection's
    // invalidation waits on the events queue while the start notice runs.
    std::promise<void> gate;
    // A shared future can be copied into the block below; a plain one can only be moved.
    std::shared_future<void> opened = gate.get_future().share();
    // Queued before the client exists, so it is ahead of any event the client's events queue
    // passes on to this queue.
    owner_->async([opened] { opened.wait(); });
    TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
    client.sendMessage(TPConnectionMessage(kRegistration), true);
    ASSERT_TRUE(service().start());
    // This only queues work on the work queue. The synchronous getter after it lines up behind
    // that work, so its return, not its result, is what matters.
    client.handleDaemonStart(kTPDaemonRegistrationServiceName);
    TPNameValuePair out;
    client.getLastReceived(kRegistration, out);  // the work queue has run the notice
    gate.set_value();
    owner_->sync([] {});
    ASSERT_TRUE(service().recorder.waitFor(TPIPCEventType::Message, 1));
    EXPECT_EQ(receivedNames(), (std::vector<std::string>{kRegistration}));
    // The send is taken only if a connection is there, so the late drop of the first connection
    // must not have taken the second one with it.
    EXPECT_TRUE(client.sendMessage(TPConnectionMessage("kTPConnectionMessageWatchdog"), false));
    ASSERT_TRUE(service().recorder.waitFor(TPIPCEventType::Message, 2));
}

TEST_F(TPConnectionClientTest, InterruptionRunsTheHandlerThenReplaysUnlessSuppressed) {
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress);
        // Hides the fixture's service, which this test never starts, and gives each round its own
        // recorder.
        TPIPCTestService service(kTPDaemonRegistrationServiceName, queue_);
        ASSERT_TRUE(service.start());
        TPConnectionClient client(kTPDaemonRegistrationServiceName, owner_, kRegistration);
        client.setSuppressReplayOnInterruption(suppress);
        std::atomic<int> interruptions{0};
        client.setInterruptionHandler([&] { ++interruptions; });
        ASSERT_TRUE(client.sendMessage(TPConnectionMessage(kRegistration), true));
        ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 1));
        service.stop();
        // The client must have noticed the loss before the second service starts, otherwise the
        // round would not test a reconnect.
        ASSERT_TRUE(TPWaitUntil([&] { return interruptions.load() == 1; }));
        // The replay (if any) is held until the service is back; a marker
        // sent now comes after it.
        TPIPCTestService again(kTPDaemonRegistrationServiceName, queue_);
        ASSERT_TRUE(again.start());
        ASSERT_TRUE(client.sendMessage(TPConnectionMessage("kTPConnectionMessageWatchdog"), false));
        // Suppressed, only the marker is due. If a replay went out by mistake it would come ahead
        // of the marker, so the names would start with the registration and the comparison would
        // fail. Not suppressed, the registration and the marker make two.
        ASSERT_TRUE(again.recorder.waitFor(TPIPCEventType::Message, suppress ? 1 : 2));
        std::vector<std::string> names;
        for (const auto& m : again.recorder.messages())
            names.push_back(m->getAs<TPString>(kTPConnectionMessageNameKey)->str());
        if (suppress)
            EXPECT_EQ(names, (std::vector<std::string>{"kTPConnectionMessageWatchdog"}));
        else
            EXPECT_EQ(names, (std::vector<std::string>{kRegistration, "kTPConnectionMessageWatchdog"}));
    }
}

TEST_F(TPConnectionClientTest, ConnectionRefusesNamesThatAreNotText) {
    ASSERT_TRUE(service().start());
    auto queue = TPDispatchQueue::create("conn");
    auto connection = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, queue);
    // The explicit length of 4 covers the three letters and the byte ff, which cannot occur in
    // UTF-8, so the name cannot be sent as text.
    EXPECT_FALSE(connection->sendMessage(TPConnectionMessage(std::string("bad\xff", 4))));
    EXPECT_TRUE(log_.contains("Couldn't create Wisp message\n"));
    // A request whose connection goes away is answered with null.
    std::atomic<int> replies{0};
    service().resumePeers = true;
    ASSERT_TRUE(connection->sendMessageWithReply(TPConnectionMessage("kTPConnectionMessageWatchdog"),
                                                 [&](std::shared_ptr<TPConnectionMessage> m) {
                                                     if (!m) ++replies;
                                                 }));
    // The request must have reached the service before it stops, so that its reply is still
    // outstanding when the connection goes.
    ASSERT_TRUE(service().recorder.waitFor(TPIPCEventType::Message, 1));
    service().stop();
    ASSERT_TRUE(TPWaitUntil([&] { return replies.load() == 1; }));
    EXPECT_TRUE(TPWaitUntil([&] {
        // rfind with position 0 tests for a prefix; the text after the bracket is left open.
        for (const auto& e : log_.entries())
            if (e.message.rfind("Error on message reply (", 0) == 0) return true;
        return false;
    }));
    // teardown takes over the connection. The empty sync then waits for blocks already on its
    // queue, while replies, which the reply handler holds by reference, is still alive.
    TPConnection::teardown(std::move(connection));
    queue->sync([] {});
}

}  // namespace
