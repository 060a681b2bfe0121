// A session coalesces a burst of subscription changes: the observer runs
// once with the latest payload, while messages that each count keep their
// order and number. It acts on exactly the messages the protocol table says
// a client sends, and drops every other name. A client that stops reading
// still gets the newest fix.
#include "Daemon/terraposd/TPDaemonSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <mutex>
#include <set>

#include "Daemon/terraposd/TPDaemonIntake.h"
#include "Daemon/terraposd/TPDaemonMessages.h"

#include "Protocol/TPProtocolNames.h"
#include "Client/TPClientRecords.h"
#include "Daemon/Core/TPConnection.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "Daemon/Core/TPReplySink.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCListener.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Value/TPValue.h"
#include "Testing/TPIPCRawPeerTestSupport.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

class TPDaemonSessionTest : public TPIPCTestEnvironment {
protected:
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        if (listener_) listener_->cancel();
        queue_->sync([&] { session_.reset(); });
        TPIPCTestEnvironment::TearDown();
    }
    // A session whose client is a raw socket, so that a test sees exactly the
    // frames the daemon writes.
    void startRawClient() {
        listener_ = TPIPCListener::create(kTPDaemonRegistrationServiceName, true, queue_,
                                          [&](const TPIPCConnectionRef& peer) {
                                              session_ = std::make_unique<TPDaemonSession>(1, peer, queue_, nullptr);
                                          });
        ASSERT_TRUE(listener_);
        fd_ = tp_ipc_raw::rawConnect(TPIPCServicePath(kTPDaemonRegistrationServiceName, true));
        ASSERT_GE(fd_, 0);
        ASSERT_TRUE(TPWaitUntil([&] {
            bool up = false;
            queue_->sync([&] { up = session_ != nullptr; });
            return up;
        }));
    }
    // Fixes first..first+count-1 on the daemon's queue, as one burst of the
    // fan-out (in a write batch) or one by one.
    void sendFixes(int first, int count, bool asBurst) {
        queue_->sync([&] {
            std::optional<TPIPCWriteBatch> batch;
            if (asBurst) batch.emplace();
            for (int i = first; i < first + count; ++i) {
                TPClientLocation fix = kTPClientLocationInvalid;
                fix.coordinate = {static_cast<double>(i) / 100.0, 2.0};
                fix.horizontalAccuracy = 5;
                fix.timestamp = 1000.0 + i;
                TPNameValuePair payload;
                ASSERT_TRUE(TPClientEncodeLocationPayload(&fix, payload));
                session_->send(kTPConnectionMessageLocation, payload);
            }
        });
    }
    // The fix numbers of the location frames the client reads until the
    // daemon has nothing more; -1 for a frame that is not a location.
    std::vector<int> readFixes() {
        std::vector<int> out;
        for (const tp_ipc_raw::ReadFrame& frame : tp_ipc_raw::readFramesUntilQuiet(fd_)) {
            auto message = frame.body ? TPConnectionMessage::create(TPLocalReceivedDictionary(frame.body)) : nullptr;
            TPNameValuePair payload;
            TPClientLocation fix = kTPClientLocationInvalid;
            const bool ok = message && message->getPayload(payload) && TPClientDecodeLocationPayload(&fix, payload);
            out.push_back(ok ? static_cast<int>(fix.timestamp - 1000.0) : -1);
        }
        return out;
    }

    std::shared_ptr<TPIPCListener> listener_;
    std::unique_ptr<TPDaemonSession> session_;
    int fd_ = -1;
};


std::set<std::string> clientMessageNames() {
    std::set<std::string> names;
    for (const TPProtocolMessage& message : TPProtocolMessages())
        if (message.toDaemon()) names.insert(message.name);
    return names;
}

// A payload holding every required key of `message`, each of its kind.
TPNameValuePair minimalPayload(const TPProtocolMessage& message) {
    TPNameValuePair payload;
    for (const TPProtocolKey& key : message.keys) {
        if (!key.required) continue;
        switch (key.kind) {
            case TPProtocolValueKind::Bool: payload.set(key.name, true); break;
            case TPProtocolValueKind::Int: payload.set(key.name, 1); break;
            case TPProtocolValueKind::Double: payload.set(key.name, 1.5); break;
            case TPProtocolValueKind::String: payload.set(key.name, "value"); break;
            case TPProtocolValueKind::Data:
            case TPProtocolValueKind::Any: payload.set(key.name, TPObjectRef(TPData::create({1, 2}))); break;
        }
    }
    return payload;
}

TEST(TPDaemonHandlers, OneHandlerForEachMessageAClientSends) {
    std::set<std::string> handled;
    for (const TPDaemonHandler& handler : TPDaemonHandlers()) {
        SCOPED_TRACE(handler.name);
        EXPECT_TRUE(handled.insert(handler.name).second) << "handled twice";
        const TPProtocolMessage* message = TPProtocolFindMessage(handler.name, kTPProtocolToDaemon);
        ASSERT_NE(message, nullptr) << "a handler for a name clients never send";
        // Coalescing keeps only the latest of a burst: right only for what the
        // client itself keeps as its latest state.
        if (handler.handling == TPDaemonHandling::State) {
            EXPECT_EQ(message->replay, TPProtocolReplay::Latest);
        }
    }
    EXPECT_EQ(handled, clientMessageNames());
}

TEST_F(TPDaemonSessionTest, ActsOnEveryClientMessageOfTheTableAndDropsOtherNames) {
    std::mutex mutex;
    std::set<std::string> observed;
    std::unique_ptr<TPDaemonSession> session;
    auto listener = TPIPCListener::create(kTPDaemonRegistrationServiceName, true, queue_,
                                          [&](const TPIPCConnectionRef& peer) {
                                              session = std::make_unique<TPDaemonSession>(1, peer, queue_, nullptr);
                                              session->setMessageObserver([&](TPDaemonSession&, const std::string& n) {
                                                  std::lock_guard<std::mutex> lock(mutex);
                                                  observed.insert(n);
                                              });
                                          });
    ASSERT_TRUE(listener);
    auto clientQueue = TPDispatchQueue::create("session.test.client");
    auto client = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, clientQueue);
    const TPProtocolMessage* registration = TPProtocolFindMessage(kTPConnectionMessageRegistration, kTPProtocolToDaemon);
    ASSERT_NE(registration, nullptr);
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, minimalPayload(*registration)));
    for (const TPProtocolMessage& message : TPProtocolMessages())
        if (message.toDaemon()) client->sendMessage(TPConnectionMessage(message.name, minimalPayload(message)));
    // A name no client sends, and one only the daemon sends.
    const std::string unknown = "kTPConnectionMessageNoSuchMessage";
    client->sendMessage(TPConnectionMessage(unknown, TPNameValuePair()));
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageAuthorizationStatus, TPNameValuePair()));
    ASSERT_TRUE(TPWaitUntil([&] {
        bool done = false;
        queue_->sync([&] { done = session && session->receivedCounts().count(kTPConnectionMessageAuthorizationStatus); });
        return done;
    }));
    drain();

    std::map<std::string, uint64_t> ignored;
    queue_->sync([&] { ignored = session->ignoredCounts(); });
    EXPECT_EQ(ignored, (std::map<std::string, uint64_t>{{unknown, 1}, {kTPConnectionMessageAuthorizationStatus, 1}}));
    // The engines hear of every message but the session's own two.
    std::set<std::string> expected = clientMessageNames();
    expected.erase(kTPConnectionMessageUUID);
    expected.erase(kTPConnectionMessageWatchdog);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(observed, expected);
    }
    TPConnection::teardown(std::move(client));
    clientQueue->sync([] {});
    listener->cancel();
    queue_->sync([&] { session.reset(); });
}

TEST_F(TPDaemonSessionTest, ABurstOfSubscriptionChangesIsAppliedOnceWithTheLatest) {
    std::mutex mutex;
    std::vector<std::string> observed;  // name, and for locations the subscribe flag
    std::unique_ptr<TPDaemonSession> session;
    auto listener = TPIPCListener::create(kTPDaemonRegistrationServiceName, true, queue_,
                                          [&](const TPIPCConnectionRef& peer) {
                                              session = std::make_unique<TPDaemonSession>(1, peer, queue_, nullptr);
                                              session->setMessageObserver([&](TPDaemonSession& s,
                                                                              const std::string& name) {
                                                  std::string entry = name;
                                                  if (name == kTPConnectionMessageLocation) {
                                                      TPNameValuePair p;
                                                      bool on = false;
                                                      s.subscriptions().get(name.c_str(), p);
                                                      p.get(kTPConnectionMessageSubscribeKey, on);
                                                      entry += on ? " on" : " off";
                                                  }
                                                  std::lock_guard<std::mutex> lock(mutex);
                                                  observed.push_back(entry);
                                              });
                                          });
    ASSERT_TRUE(listener);
    auto clientQueue = TPDispatchQueue::create("session.test.client");
    auto client = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, clientQueue);
    TPNameValuePair registration;
    registration.set(kTPConnectionMessageBundleIdentifierKey, "com.example.toggler");
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration));
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !observed.empty();
    }));

    // The daemon's queue is busy while the burst arrives.
    TPDispatchSemaphore busy(0);
    queue_->async([&] { busy.wait(); });
    for (int i = 0; i < 200; ++i) {
        TPNameValuePair p;
        p.set(kTPConnectionMessageSubscribeKey, i % 2 == 1);  // the last one subscribes
        client->sendMessage(TPConnectionMessage(kTPConnectionMessageLocation, p));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busy.signal();
    drain();
    drain();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(observed.size(), 2u);
        EXPECT_LE(observed.size(), 4u);  // one application per burst, not 200
        EXPECT_EQ(observed.back(), std::string(kTPConnectionMessageLocation) + " on");
    }
    EXPECT_EQ(session->receivedCounts().at(kTPConnectionMessageLocation), 200u);
    TPConnection::teardown(std::move(client));
    clientQueue->sync([] {});
    listener->cancel();
    queue_->sync([&] { session.reset(); });
}

// With an intake, region requests wait there; what the client sent after
// them, and its going away, follow them instead of overtaking them.
TEST_F(TPDaemonSessionTest, PacedRequestsKeepTheirPlaceBeforeLaterMessagesAndTheClose) {
    std::mutex mutex;
    std::vector<std::string> observed;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        observed.push_back(what);
    };
    std::unique_ptr<TPDaemonSession> session;
    auto listener = TPIPCListener::create(kTPDaemonRegistrationServiceName, true, queue_,
                                          [&](const TPIPCConnectionRef& peer) {
                                              session = std::make_unique<TPDaemonSession>(
                                                  1, peer, queue_, [&](uint64_t) { note("closed"); });
                                              session->setIntake(TPDaemonIntake::create(queue_));
                                              session->setMessageObserver(
                                                  [&](TPDaemonSession&, const std::string& name) { note(name); });
                                          });
    ASSERT_TRUE(listener);
    auto clientQueue = TPDispatchQueue::create("session.test.client");
    auto client = std::make_unique<TPConnection>(kTPDaemonRegistrationServiceName, clientQueue);
    ASSERT_TRUE(TPWaitUntil([&] {
        bool up = false;
        queue_->sync([&] { up = session != nullptr; });
        return up;
    }));
    // Everything arrives while the daemon's queue is busy.
    TPDispatchSemaphore busy(0);
    queue_->async([&] { busy.wait(); });
    TPNameValuePair registration;
    registration.set(kTPConnectionMessageBundleIdentifierKey, "com.example.paced");
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration));
    const TPProtocolMessage* monitoring = TPProtocolFindMessage(kTPConnectionMessageRegionMonitoring, kTPProtocolToDaemon);
    ASSERT_NE(monitoring, nullptr);
    for (int i = 0; i < 3; ++i)
        client->sendMessage(TPConnectionMessage(kTPConnectionMessageRegionMonitoring, minimalPayload(*monitoring)));
    TPNameValuePair location;
    location.set(kTPConnectionMessageSubscribeKey, true);
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageLocation, location));
    clientQueue->sync([] {});
    TPConnection::teardown(std::move(client));
    clientQueue->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    busy.signal();
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !observed.empty() && observed.back() == "closed";
    }));
    drain();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(observed, (std::vector<std::string>{kTPConnectionMessageRegistration,
                                                      kTPConnectionMessageRegionMonitoring,
                                                      kTPConnectionMessageRegionMonitoring,
                                                      kTPConnectionMessageRegionMonitoring,
                                                      kTPConnectionMessageLocation, "closed"}));
    }
    listener->cancel();
    queue_->sync([&] { session.reset(); });
}

// A client that does not read while fixes keep coming: what it reads once it
// reads again ends with the newest fixes, in order, and it is not made to read
// a full send queue of stale ones first (the daemon holds a short run of
// unwritten fixes for it, the newest).
TEST_F(TPDaemonSessionTest, AClientThatStopsReadingGetsTheNewestFixNotAStaleBacklog) {
    startRawClient();
    const int fixes = 3000;  // far more than the socket buffers and the send bound hold
    for (bool asBursts : {false, true}) {
        SCOPED_TRACE(asBursts ? "bursts" : "one by one");
        const int first = asBursts ? fixes : 0;
        for (int at = first; at < first + fixes; at += 64) sendFixes(at, std::min(64, first + fixes - at), asBursts);
        std::vector<int> got = readFixes();
        ASSERT_FALSE(got.empty());
        for (size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i], got[i - 1]) << i;  // in order, each once
        EXPECT_GE(got.front(), first);
        EXPECT_LT(got.size(), static_cast<size_t>(fixes));
        // The run the daemon held is the newest, whole.
        ASSERT_GE(got.size(), kTPIPCLatestWinsRun);
        EXPECT_EQ(std::vector<int>(got.end() - kTPIPCLatestWinsRun, got.end()),
                  [&] {
                      std::vector<int> newest;
                      for (int i = first + fixes - static_cast<int>(kTPIPCLatestWinsRun); i < first + fixes; ++i)
                          newest.push_back(i);
                      return newest;
                  }());
    }
}

// A burst of the fan-out is written a run at a time: a client that reads gets
// every fix of it, however many, not the last of each run.
TEST_F(TPDaemonSessionTest, AReadingClientGetsEveryFixOfABurst) {
    startRawClient();
    sendFixes(0, 64, true);
    sendFixes(64, 3, true);
    std::vector<int> expected(67);
    for (int i = 0; i < 67; ++i) expected[i] = i;
    EXPECT_EQ(readFixes(), expected);
}

}  // namespace
