// A session coalesces a burst of subscription changes: the observer runs
// once with the latest payload, while messages that each count keep their
// order and number.
#include "Daemon/terraposd/TPDaemonSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Protocol/TPProtocolNames.h"
#include "Daemon/Core/TPConnection.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCListener.h"
#include "System/IPC/TPIPCTestSupport.h"

namespace {

class TPDaemonSessionTest : public TPIPCTestEnvironment {};

TEST_F(TPDaemonSessionTest, ABurstOfSubscriptionChangesIsAppliedOnceWithTheLatest) {
    std::mutex mutex;
    std::vector<std::string> observed;  // name, and for locations the subscribe flag
    std::unique_ptr<TPDaemonSession> session;
    auto listener = TPIPCListener::create(kTPClientRegistrationServiceName, true, queue_,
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
    auto client = std::make_unique<TPConnection>(kTPClientRegistrationServiceName, clientQueue);
    TPNameValuePair registration;
    registration.set(kTPConnectionMessageBundleIdentifierKey, "com.example.toggler");
    client->sendMessage(TPConnectionMessage(kTPConnectionMessageRegistration, registration));
    ASSERT_TRUE(TPIPCTestWaitUntil([&] {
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

}  // namespace
