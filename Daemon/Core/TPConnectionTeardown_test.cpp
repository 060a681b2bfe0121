// After teardown has begun no handler of the connection runs, not even the
// reply handler of a call that the teardown itself ends: its owner may be
// gone by then.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Daemon/Core/TPConnection.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

constexpr const char* kService = "com.orvane.test.teardown";

class TPConnectionTeardownTest : public TPIPCTestEnvironment {};

TEST_F(TPConnectionTeardownTest, APendingReplyHandlerDoesNotRunAfterTeardown) {
    TPIPCTestService service(kService, queue_);  // never answers
    ASSERT_TRUE(service.start());
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto handler = [calls](std::shared_ptr<TPConnectionMessage>) { ++*calls; };

    // Without teardown, cancelling ends the call: the handler runs once, empty.
    auto control = std::make_unique<TPConnection>(kService, queue_);
    ASSERT_TRUE(control->sendMessageWithReply(TPConnectionMessage("ping"), handler));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 1));
    service.stop();
    ASSERT_TRUE(TPWaitUntil([&] { return calls->load() == 1; }));
    TPConnection::teardown(std::move(control));

    ASSERT_TRUE(service.start());
    auto connection = std::make_unique<TPConnection>(kService, queue_);
    ASSERT_TRUE(connection->sendMessageWithReply(TPConnectionMessage("ping"), handler));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 2));
    TPConnection::teardown(std::move(connection));
    // The teardown cancels the transport, which fails the pending call.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drain();
    }
    EXPECT_EQ(calls->load(), 1);
}

}  // namespace
