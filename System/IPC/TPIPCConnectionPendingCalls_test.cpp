// What becomes of calls waiting for a reply when the service goes away: a
// call already on the socket ends once, with "interrupted"; a call still
// held ends only when the connection does, never twice.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "System/IPC/TPIPCConnection.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

constexpr const char* kService = "com.orvane.test.pending";

TPDictionaryRef message(int64_t i) {
    auto d = TPDictionary::create();
    d->set("i", TPNumber::createInt64(i));
    return d;
}

class TPIPCPendingCallsTest : public TPIPCTestEnvironment {
protected:
    TPIPCConnectionRef connect(TPIPCEventRecorder& recorder) {
        auto c = TPIPCConnection::createClient(kService, true, queue_);
        c->setEventHandler(recorder.handler());
        c->resume();
        return c;
    }
    // Records each ending of a call.
    struct Outcomes {
        std::mutex mutex;
        std::vector<long> codes;  // 0 for a reply
        std::vector<long> get() {
            std::lock_guard<std::mutex> lock(mutex);
            return codes;
        }
    };
    TPIPCConnection::ReplyHandler recordInto(const std::shared_ptr<Outcomes>& outcomes) {
        return [outcomes](const TPDictionaryRef&, const TPErrorRef& error) {
            std::lock_guard<std::mutex> lock(outcomes->mutex);
            outcomes->codes.push_back(error ? error->code() : 0);
        };
    }
};

TEST_F(TPIPCPendingCallsTest, AWrittenCallEndsOnceOnInterruptionAndNotAgainOnCancel) {
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);  // never answers
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    auto outcomes = std::make_shared<Outcomes>();
    client->sendWithReply(message(1), recordInto(outcomes));
    ASSERT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    drain();
    EXPECT_EQ(outcomes->get(), std::vector<long>{kTPIPCErrorInterrupted});
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    drain();
    EXPECT_EQ(outcomes->get(), std::vector<long>{kTPIPCErrorInterrupted});
}

TEST_F(TPIPCPendingCallsTest, ACallStillHeldWhenTheServiceDiesWaitsForTheConnection) {
    // The service accepts but never reads, so a few megabytes fill the
    // socket and the call behind them is never written.
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    service->resumePeers = false;
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(service->waitForPeers(1));
    auto blob = TPDictionary::create();
    blob->set("b", TPData::create(std::vector<uint8_t>(2u << 20, 1)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(blob));
    auto outcomes = std::make_shared<Outcomes>();
    client->sendWithReply(message(2), recordInto(outcomes));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    drain();
    EXPECT_TRUE(outcomes->get().empty()) << "a call that never reached the service failed on interruption";
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    drain();
    EXPECT_EQ(outcomes->get(), std::vector<long>{kTPIPCErrorInvalidated});
}

TEST_F(TPIPCPendingCallsTest, TheReconnectDelayIsCappedDuringALongOutage) {
    // Attempts double from 10 ms up to one second; after six seconds without
    // a service, a returning service is reached within about a second. An
    // uncapped doubling would wait until the attempt at about 10 s.
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(service->waitForPeers(1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_TRUE(client->send(message(3)));
    service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    EXPECT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1, 2.5));
    client->cancel();
}

}  // namespace
