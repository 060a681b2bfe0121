/*
 * Sends a request with a descriptor over an IPC test service and reads the answer, then sends a
 * one-way message, and last tries a cancelled connection. The service handler wraps each event as
 * a received dictionary and replies through a connection message when the sender waits for one.
 */
#include "Daemon/Core/TPIPCReplyAdapter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Daemon/Core/TPConnectionMessage.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

constexpr const char* kService = "com.orvane.test.adapter";

class TPIPCReplyAdapterTest : public TPIPCTestEnvironment {};

TEST_F(TPIPCReplyAdapterTest, ConnectionMessageAnswersOverTheIPCConnection) {
    // The service turns each received dictionary into a connection message
    // and answers through it, as the daemon does.
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    // Atomic because the handler raises it while the test body is blocked waiting for the reply,
    // and the test body reads it later.
    std::atomic<int> expectedReplies{0};
    service.recorder.setOnMessage([&](const TPIPCEvent& e) {
        TPIPCReceivedDictionary received(e);
        auto message = TPConnectionMessage::create(received);
        if (received.expectsReply()) {
            ++expectedReplies;
            // The info is a bare string, not an archive, so the client compares getInfo; getObject
            // would return null for a value that is not data.
            message->sendReplyWithInfo("reply:" + message->getName(), TPStr("info"));
        } else {
            EXPECT_EQ(received.replyConnection(), nullptr);
            EXPECT_EQ(received.createReply(), nullptr);
        }
    });
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();

    TPConnectionMessage request("kTPConnectionMessagePing");
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_TRUE(request.setFileDescriptor(pipeFds[1]));
    // The request holds its own duplicate, so the test can give up its write end before sending.
    close(pipeFds[1]);
    TPErrorRef error;
    auto reply = client->sendWithReplySync(request.createIPCDictionary(), 5.0, &error);
    ASSERT_TRUE(reply) << (error ? error->description() : "");
    // Wrapped without a connection, the reply is read as a message that expects no answer itself.
    TPLocalReceivedDictionary local(reply);
    TPConnectionMessage answer(local);
    EXPECT_EQ(answer.getName(), "reply:kTPConnectionMessagePing");
    EXPECT_TRUE(TPEqual(answer.getInfo(), TPStr("info")));

    // A one-way message reaches the service without a reply context.
    TPConnectionMessage oneWay("kTPConnectionMessageWatchdog");
    ASSERT_TRUE(client->send(oneWay.createIPCDictionary()));
    // The 2 covers the earlier request and this one-way message; only the request raises
    // expectedReplies, which stays at 1.
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 2));
    drain();
    EXPECT_EQ(expectedReplies.load(), 1);
    close(pipeFds[0]);
    client->cancel();

    // Sending through the plain-connection adapter.
    TPIPCReplyConnectionAdapter closed(client);
    // The dictionary is not null, so the refusal comes from the cancelled client and not from the
    // adapter's null check.
    EXPECT_FALSE(closed.sendMessage(TPDictionary::create()));
}

}  // namespace
