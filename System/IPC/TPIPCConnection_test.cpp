/*
 * Runs client connections against a service in the same process, and in places against raw
 * sockets, and checks what arrives on each side. Most tests follow one path: start a
 * TPIPCTestService, connect through the fixture, wait for an event in a recorder, then stop,
 * replace or cancel one side and check what follows. Handlers run away from the test thread, so
 * results pass through recorders, atomics or mutexes, and a test waits for them before it checks.
 * TPIPCWriteTest turns the roles round, with a real listener and raw client sockets, to see the
 * frames as written. TPIPCTrustTest puts unsuitable files or processes at the service path and
 * expects the client to refuse them.
 */
#include "System/IPC/TPIPCConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "System/IPC/TPIPCListener.h"
#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPIPCRawPeerTestSupport.h"
#include "Testing/TPIPCTestSupport.h"
#include "System/Notify/TPNotify.h"

namespace {

// One name ties three things together: the service's socket path, the client's target and the
// notification posted when a service comes back.
constexpr const char* kService = "com.orvane.test.service";

// Each test message carries its identity in the single entry "i", so order, loss and duplication
// can be read from the received list with indexOf.
TPDictionaryRef messageWithIndex(int64_t i) {
    auto d = TPDictionary::create();
    d->set("i", TPNumber::createInt64(i));
    return d;
}

// Gives -1 for a null dictionary and for one without a number under "i". A failed synchronous call
// can therefore be passed straight in and will not match an expected index of zero or more.
int64_t indexOf(const TPDictionaryRef& d) {
    auto n = d ? d->getAs<TPNumber>("i") : nullptr;
    return n ? n->int64Value() : -1;
}

class TPIPCConnectionTest : public TPIPCTestEnvironment {
protected:
    // The handler is installed before resume, so the first event already has a receiver. Tests
    // that need a call between creation and resume, or another queue, build their client by hand
    // instead.
    TPIPCConnectionRef connect(TPIPCEventRecorder& recorder, const char* name = kService, bool privileged = true) {
        auto c = TPIPCConnection::createClient(name, privileged, queue_);
        c->setEventHandler(recorder.handler());
        c->resume();
        return c;
    }
};

// The service echoes the message, so each value crosses the wire twice, and the checks see what
// both encoding and decoding make of it.
TEST_F(TPIPCConnectionTest, EveryValueKindRoundTripsThroughAReply) {
    TPIPCTestService service(kService, queue_);
    service.answer = [](const TPDictionaryRef& m) { return m; };  // echo
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    auto message = TPDictionary::create();
    // In UTF-8 this text has five characters but seven bytes, so a length counted in characters
    // would cut it short.
    message->set("string", TPStr("grüße"));
    message->set("int16", TPNumber::createInt16(-7));
    message->set("int32", TPNumber::createInt32(1 << 30));
    // The two 64-bit values are the extremes of their types. UINT64_MAX does not fit in an int64,
    // which is why unsigned numbers must keep a kind of their own.
    message->set("int64", TPNumber::createInt64(INT64_MIN));
    message->set("uint64", TPNumber::createUInt64(UINT64_MAX));
    // 1.5 and -0.25 are exact in binary, so widening a float to a double loses nothing and the
    // checks can compare with plain equality.
    message->set("float", TPNumber::createFloat(1.5f));
    message->set("double", TPNumber::createDouble(-0.25));
    message->set("true", TPBoolean::create(true));
    message->set("false", TPBoolean::create(false));
    message->set("data", TPData::create(std::vector<uint8_t>{0, 1, 2, 255}));
    // An empty value must come back as a present object of length 0; if it were dropped, the
    // lookup below would yield null.
    message->set("empty", TPData::create(std::vector<uint8_t>{}));
    auto inner = TPDictionary::create();
    inner->set("array", TPArray::create({TPStr("a"), TPNumber::createInt64(2), TPArray::create()}));
    message->set("dict", inner);
    // The message holds a duplicate, so the original write end can be closed at once without
    // ending the pipe.
    message->set("fd", TPFileDescriptor::createWithDuplicate(pipeFds[1]));
    close(pipeFds[1]);

    TPErrorRef error;
    auto reply = client->sendWithReplySync(message, 5.0, &error);
    ASSERT_TRUE(reply) << (error ? error->description() : "");
    // Comparing the counts catches an entry that was added or lost, apart from the lookups by key.
    EXPECT_EQ(reply->count(), message->count());
    EXPECT_EQ(reply->getAs<TPString>("string")->str(), "grüße");
    // Integer kinds travel as int64, reals as double.
    EXPECT_EQ(reply->getAs<TPNumber>("int16")->kind(), TPNumber::Kind::Int64);
    EXPECT_EQ(reply->getAs<TPNumber>("int16")->int64Value(), -7);
    EXPECT_EQ(reply->getAs<TPNumber>("int32")->int64Value(), 1 << 30);
    EXPECT_EQ(reply->getAs<TPNumber>("int64")->int64Value(), INT64_MIN);
    EXPECT_EQ(reply->getAs<TPNumber>("uint64")->kind(), TPNumber::Kind::UInt64);
    EXPECT_EQ(reply->getAs<TPNumber>("uint64")->uint64Value(), UINT64_MAX);
    EXPECT_EQ(reply->getAs<TPNumber>("float")->kind(), TPNumber::Kind::Float64);
    EXPECT_EQ(reply->getAs<TPNumber>("float")->doubleValue(), 1.5);
    EXPECT_EQ(reply->getAs<TPNumber>("double")->doubleValue(), -0.25);
    EXPECT_TRUE(reply->getAs<TPBoolean>("true")->value());
    EXPECT_FALSE(reply->getAs<TPBoolean>("false")->value());
    EXPECT_TRUE(TPEqual(reply->get("data"), message->get("data")));
    EXPECT_EQ(reply->getAs<TPData>("empty")->length(), 0u);
    EXPECT_TRUE(TPEqual(reply->get("dict"), inner));
    // The descriptor went there and back: writing to it reaches our pipe.
    auto fd = reply->getAs<TPFileDescriptor>("fd");
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd->fd(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(pipeFds[0]);
    client->cancel();
}

// Fifty calls are outstanding together, and each handler files its result under the index it was
// sent with.
TEST_F(TPIPCConnectionTest, RepliesAreCorrelatedAndDeliveredOnTheTargetQueue) {
    TPIPCTestService service(kService, queue_);
    // Multiplying by 10 makes a mixed-up reply visible: call 3 must see 30, and a reply meant for
    // call 4 would bring 40.
    service.answer = [](const TPDictionaryRef& m) { return messageWithIndex(indexOf(m) * 10); };
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    // The client gets a queue of its own, apart from the service's queue_, so isCurrent() in the
    // handler really tells which queue the reply came on.
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    client->setEventHandler(events.handler());
    client->resume();

    constexpr int kCalls = 50;
    std::mutex mutex;
    std::map<int64_t, int64_t> replies;
    std::atomic<int> onQueue{0};
    for (int i = 1; i <= kCalls; ++i) {
        client->sendWithReply(messageWithIndex(i), [&, i](const TPDictionaryRef& reply, const TPErrorRef& error) {
            if (clientQueue->isCurrent()) ++onQueue;
            std::lock_guard<std::mutex> lock(mutex);
            // An error is stored as -1, so a failed call still fills its slot: the wait below ends
            // and the comparison then reports it.
            replies[i] = error ? -1 : indexOf(reply);
        });
    }
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return replies.size() == kCalls;
    }));
    for (int i = 1; i <= kCalls; ++i) EXPECT_EQ(replies[i], i * 10);
    // This equals 50 only if the handlers ran on the client's queue, and a handler that had run
    // twice by now would push it higher, which the map alone would hide.
    EXPECT_EQ(onQueue.load(), kCalls);
    // A plain message is delivered without a reply context.
    ASSERT_TRUE(client->send(messageWithIndex(7)));
    // 50 requests and one plain message make 51. Messages arrive in order, so the plain one is the
    // last event.
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, kCalls + 1));
    auto last = service.recorder.events().back();
    EXPECT_EQ(indexOf(last.message), 7);
    EXPECT_EQ(last.reply, nullptr);
    client->cancel();
}

// A caller waiting in sendWithReplySync reads the socket itself: messages
// that come with its reply still reach the handler in order, the I/O thread
// takes reading back afterwards, and concurrent callers each get their own.
TEST_F(TPIPCConnectionTest, SyncCallersReadTheirRepliesAndEverythingElseStillReachesTheHandler) {
    TPIPCTestService service(kService, queue_);
    std::atomic<bool> pushFirst{false};
    service.answer = [&](const TPDictionaryRef& m) {
        // The exchange clears the flag as it reads it, so a single request triggers the pushes.
        // They are sent before the answer is returned, and so lie ahead of the reply on the same
        // connection, where the waiting caller meets them first.
        if (pushFirst.exchange(false))
            for (int64_t i = 0; i < 3; ++i) service.peers().at(0)->send(messageWithIndex(i));
        return m;
    };
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    pushFirst = true;
    auto reply = client->sendWithReplySync(messageWithIndex(42), 10.0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(indexOf(reply), 42);
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Message, 3));
    // With no call waiting, the I/O thread reads again.
    ASSERT_TRUE(service.waitForPeers(1));
    // Indices 3 and 4 carry on from the pushed 0 to 2, so one ordered list covers both ways of
    // reading: by the waiting caller and by the I/O thread.
    for (int64_t i = 3; i < 5; ++i) service.peers().at(0)->send(messageWithIndex(i));
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Message, 5));
    std::vector<int64_t> order;
    for (const auto& e : events.events())
        if (e.type == TPIPCEventType::Message) order.push_back(indexOf(e.message));
    EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4}));

    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int64_t i = 0; i < 50; ++i) {
                // Each thread has its own range, for example 2000 to 2049 for thread 2, so a reply
                // handed to the wrong caller cannot match. A call that times out gives -1 and is
                // counted as wrong too.
                const int64_t id = t * 1000 + i;
                if (indexOf(client->sendWithReplySync(messageWithIndex(id), 10.0)) != id) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    client->cancel();
}

// The service keeps the reply context instead of answering, which lets the test send the reply
// after the caller has given up.
TEST_F(TPIPCConnectionTest, SyncCallTimesOutAndTheLateReplyIsDropped) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    std::vector<TPIPCReplyContextRef> held;
    std::mutex mutex;
    // Storing the context keeps the request open past the handler. Plain messages have no context
    // and are skipped.
    service.recorder.setOnMessage([&](const TPIPCEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.reply) held.push_back(e.reply);
    });
    TPIPCEventRecorder events;
    auto client = connect(events);

    TPErrorRef error;
    EXPECT_EQ(client->sendWithReplySync(messageWithIndex(1), 0.05, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorTimedOut);
    // The client may time out before the service has handled the request, so the context has to be
    // waited for before it is used.
    ASSERT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size() == 1;
    }));
    // The late reply neither reaches anyone nor breaks the connection.
    ASSERT_TRUE(held[0]->sendReply(messageWithIndex(2)));
    EXPECT_FALSE(held[0]->sendReply(messageWithIndex(3)));  // once only
    // 42 differs from the 2 in the late reply, so if the late reply were taken for the answer to
    // this new call, the check would show it.
    service.answer = [](const TPDictionaryRef&) { return messageWithIndex(42); };
    auto reply = client->sendWithReplySync(messageWithIndex(4), 5.0, &error);
    EXPECT_EQ(indexOf(reply), 42);
    // A reply without a waiting call must be dropped quietly; treating it as a protocol error
    // would have interrupted the connection.
    EXPECT_EQ(events.count(TPIPCEventType::Interrupted), 0u);
    client->cancel();
}

TEST_F(TPIPCConnectionTest, BarrierWaitsUntilEarlierMessagesAreOnTheSocket) {
    TPIPCTestService service(kService, queue_);
    service.resumePeers = false;  // the service reads nothing until resumed
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(service.waitForPeers(1));

    // Far more than the socket buffers hold.
    auto big = TPDictionary::create();
    // Six of these make 6 MiB. As the service does not read yet, part of that has to stay unsent
    // in the client, and the barrier has something to wait for.
    big->set("blob", TPData::create(std::vector<uint8_t>(1024 * 1024, 0xab)));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->send(big));
    std::atomic<bool> barrierRan{false};
    client->sendBarrier([&] { barrierRan = true; });
    // The pause gives a barrier that does not wait the time to run, so that the check below can
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(barrierRan.load());

    // Resuming the peer starts its reading, which empties the socket, lets the client write the
    // rest and so releases the barrier.
    service.peers()[0]->resume();
    ASSERT_TRUE(TPWaitUntil([&] { return barrierRan.load(); }));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 6));
    // With nothing unsent, a barrier runs at once.
    std::atomic<bool> second{false};
    client->sendBarrier([&] { second = true; });
    EXPECT_TRUE(TPWaitUntil([&] { return second.load(); }));
    client->cancel();
}

// Covers the two fates of traffic around an outage: a call already written ends with an error,
// while messages sent during the outage are kept and delivered once.
TEST_F(TPIPCConnectionTest, InterruptionHoldsMessagesAndDeliversThemInOrderOnceAfterTheServiceReturns) {
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);

    // A call that is on the socket when the service dies ends with "interrupted".
    std::atomic<int> calls{0};
    std::atomic<long> code{0};
    client->sendWithReply(messageWithIndex(0), [&](const TPDictionaryRef& reply, const TPErrorRef& error) {
        ++calls;
        // The code tells the endings apart: the error's own code, -1 for a real reply, or -2 when
        // the handler got neither.
        code = error ? error->code() : (reply ? -1 : -2);
    });
    ASSERT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    ASSERT_TRUE(TPWaitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(code.load(), kTPIPCErrorInterrupted);

    // No service is there now, yet each send must succeed, because the client holds the messages
    // for the next connection.
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(client->send(messageWithIndex(i)));
    auto replacement = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(replacement->start());
    ASSERT_TRUE(TPNotifyPost(kService));  // the service announces its start
    ASSERT_TRUE(replacement->recorder.waitFor(TPIPCEventType::Message, 100, 3.0));
    // The wait above ends at the hundredth message. This pause lets a duplicate arrive as well, so
    // that the exact count below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto received = replacement->recorder.messages();
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(indexOf(received[i]), i + 1);
    // Still one: the call that ended with the interruption was neither repeated on the new
    // connection nor ended a second time.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(events.count(TPIPCEventType::Invalidated), 0u);
    client->cancel();
    replacement->stop();
    service.reset();
}

TEST_F(TPIPCConnectionTest, AfterAReconnectTheOwnersReplayGoesFirstAndSupersededHeldCopiesAreDropped) {
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    // Built by hand, not through connect(), so that the reconnect callback is in place before
    // resume.
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    std::atomic<int> reconnects{0};
    client->setHoldAfterReconnect(queue_, [&] { ++reconnects; });
    client->setEventHandler(events.handler());
    client->resume();
    ASSERT_TRUE(client->send(messageWithIndex(0)));
    ASSERT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));

    // Held while away: keyed sends replace their unwritten predecessor.
    ASSERT_TRUE(client->send(messageWithIndex(1), "state"));
    ASSERT_TRUE(client->send(messageWithIndex(2)));
    ASSERT_TRUE(client->send(messageWithIndex(3), "state"));
    // All fifty share one key, and each replaces the one before it while unwritten, so a single
    // copy is left to deliver.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->send(messageWithIndex(4), "keepalive"));
    ASSERT_TRUE(client->send(messageWithIndex(5), "other"));
    // Releasing succeeds only while the connection is back and holding; during the outage it is
    // refused and the held messages stay.
    EXPECT_FALSE(client->releaseHeld({}, {}));  // not back yet

    auto replacement = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(replacement->start());
    ASSERT_TRUE(TPNotifyPost(kService));
    ASSERT_TRUE(TPWaitUntil([&] { return reconnects.load() == 1; }));
    // Back, but holding: nothing written, and a barrier does not wait for it.
    std::atomic<bool> barrier{false};
    client->sendBarrier([&] { barrier = true; });
    ASSERT_TRUE(TPWaitUntil([&] { return barrier.load(); }));
    ASSERT_TRUE(client->send(messageWithIndex(6), "state"));  // sent while holding
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replacement->recorder.messages().size(), 0u);

    // The first list is written ahead of what is held, and the second names keys whose held copies
    // are dropped. For "state", 3 had replaced 1 and 6 had replaced 3, and now 6 goes too. That
    // leaves 2, 4 and 5 behind the replayed 10 and 11.
    ASSERT_TRUE(client->releaseHeld({messageWithIndex(10), messageWithIndex(11)}, {"state"}));
    EXPECT_FALSE(client->releaseHeld({}, {}));  // once per reconnect
    ASSERT_TRUE(replacement->recorder.waitFor(TPIPCEventType::Message, 5, 3.0));
    // Lets any message beyond the expected five arrive before the order is compared; a leftover 1,
    // 3 or 6 would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> order;
    for (const auto& m : replacement->recorder.messages()) order.push_back(static_cast<int>(indexOf(m)));
    EXPECT_EQ(order, (std::vector<int>{10, 11, 2, 4, 5}));
    client->cancel();
    replacement->stop();
    service.reset();
}

// The returning service posts no notification here, so only the client's own timed attempts can
// find it.
TEST_F(TPIPCConnectionTest, ReconnectsWithBackoffWithoutANotification) {
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(client->send(messageWithIndex(1)));
    ASSERT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    // The outage lasts long enough for attempts to fail and the delay to grow before the service
    // returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client->send(messageWithIndex(2)));
    service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    // The back-off is capped at one second.
    EXPECT_TRUE(service->recorder.waitFor(TPIPCEventType::Message, 1, 2.5));
    auto received = service->recorder.messages();
    // Just the message sent during the outage arrives. Message 1 had reached the first service and
    // must not be sent again.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(indexOf(received[0]), 2);
    client->cancel();
}

TEST_F(TPIPCConnectionTest, ReconnectAttemptsInTheFirstSecondAreBounded) {
    // Count connection attempts with a listening socket that accepts and
    // closes at once, so that every attempt connects and is then interrupted.
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(service->waitForPeers(1));
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    // The socket file is gone: attempts fail without connecting. Put back a
    // socket nobody accepts on and count the queued connections.
    std::string path = TPIPCServicePath(kService, true);
    int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit in sun_path, which has 108 bytes on Linux.
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(raw, 128), 0);
    int accepted = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        int peer = accept4(raw, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer >= 0) {
            ++accepted;
            close(peer);  // the client sees the end and tries again
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Two show that the client tries again after a connection that closed at once. Twenty in a
    // second is one every 50 ms on average, which a loop without a delay would far exceed.
    EXPECT_GE(accepted, 2);
    EXPECT_LE(accepted, 20);
    client->cancel();
    close(raw);
    // Closing a bound Unix socket leaves its file in place, so it has to be removed by hand.
    unlink(path.c_str());
}

// A service that is absent at the first connect ends the connection for good, unlike one that goes
// away later, which only interrupts it.
TEST_F(TPIPCConnectionTest, MissingServiceInvalidatesAndNothingFollows) {
    TPIPCEventRecorder events;
    auto client = connect(events, "com.orvane.test.absent");
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    std::atomic<long> code{0};
    // The call is refused by the return value, and its handler still runs with the error, so a
    // caller waiting on the handler alone is not left hanging.
    EXPECT_FALSE(client->sendWithReply(messageWithIndex(1), [&](const TPDictionaryRef&, const TPErrorRef& e) {
        code = e ? e->code() : -1;
    }));
    EXPECT_TRUE(TPWaitUntil([&] { return code.load() == kTPIPCErrorInvalidated; }));
    TPErrorRef error;
    EXPECT_FALSE(client->send(messageWithIndex(2), &error));
    EXPECT_EQ(error->code(), kTPIPCErrorInvalidated);
    client->cancel();
    drain();
    // One event in all: neither the failed sends nor the cancel after the end add another. The
    // drain comes first so that anything still queued would be counted.
    EXPECT_EQ(events.events().size(), 1u);
    EXPECT_TRUE(logged("no such service"));
}

TEST_F(TPIPCConnectionTest, CancelFailsPendingCallsOnceThenInvalidates) {
    TPIPCTestService service(kService, queue_);  // never answers
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    std::vector<long> codes;
    std::mutex mutex;
    for (int i = 0; i < 3; ++i)
        client->sendWithReply(messageWithIndex(i), [&](const TPDictionaryRef&, const TPErrorRef& e) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(e ? e->code() : 0);
            // Reply handlers of an ending connection run before its Invalidated event.
            EXPECT_EQ(events.count(TPIPCEventType::Invalidated), 0u);
        });
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 3));
    client->cancel();
    // The second cancel must change nothing; the counts below would show a repeated failure or a
    // second Invalidated event.
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    drain();
    // Three calls, three codes: each pending call ends once, and the drain has let any repeat
    // arrive before the comparison.
    EXPECT_EQ(codes, (std::vector<long>{kTPIPCErrorInvalidated, kTPIPCErrorInvalidated, kTPIPCErrorInvalidated}));
    EXPECT_EQ(events.count(TPIPCEventType::Invalidated), 1u);
    // The service sees its client go away: its peer is invalidated.
    EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Invalidated));
}

// Held messages are limited both by number and by bytes, and each limit is reached on a connection
// of its own.
TEST_F(TPIPCConnectionTest, HeldMessagesAreBounded) {
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);  // not resumed: everything is held
    for (size_t i = 0; i < kTPIPCMaxHeldMessages; ++i) ASSERT_TRUE(client->send(messageWithIndex(1)));
    TPErrorRef error;
    EXPECT_FALSE(client->send(messageWithIndex(1), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorQueueFull);

    // The first client is already full by count, so the byte limit needs a fresh one.
    auto other = TPIPCConnection::createClient(kService, true, queue_);
    auto blob = TPDictionary::create();
    // Each blob's data is a quarter of the byte limit. Three fit; a fourth would bring the data
    // alone to the full limit, and the rest of each message takes it beyond.
    blob->set("b", TPData::create(std::vector<uint8_t>(kTPIPCMaxHeldBytes / 4, 1)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(other->send(blob));
    EXPECT_FALSE(other->send(blob, &error));
    EXPECT_EQ(error->code(), kTPIPCErrorQueueFull);
    // Values the wire does not carry are refused when sent.
    auto date = TPDictionary::create();
    date->set("when", TPDate::create(0));
    // The queue still has room for something this small, so the error must name the message and
    // not the full queue.
    EXPECT_FALSE(other->send(date, &error));
    EXPECT_EQ(error->code(), kTPIPCErrorInvalidMessage);
}

// Uses a per-user service, where the other tests use a privileged one, so it also covers that
// socket's place and mode.
TEST_F(TPIPCConnectionTest, PeerExposesClientCredentialsAndClientKnowsTheService) {
    TPIPCTestService service(kService, queue_, /*privileged=*/false);
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events, kService, /*privileged=*/false);
    ASSERT_TRUE(client->send(messageWithIndex(1)));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    auto creds = service.peers()[0]->peerCredentials();
    // Service and client share this process, so both sides must report the same pid.
    EXPECT_EQ(creds.pid, getpid());
    EXPECT_EQ(creds.uid, getuid());
    EXPECT_EQ(creds.gid, getgid());
    EXPECT_EQ(client->peerCredentials().pid, getpid());
    // Per-user services live in $XDG_RUNTIME_DIR/terrapos, owner-only.
    struct stat st;
    // lstat looks at the entry itself, so a link in that place would not pass for the socket it
    // points to.
    ASSERT_EQ(lstat((dir_ + "/user/terrapos/" + kService).c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    client->cancel();
}

// The same situation, a file already at the path, has two outcomes: refusal if someone listens
// behind it, replacement if nobody does.
TEST_F(TPIPCConnectionTest, SecondListenerForALiveServiceIsRefusedAndAStaleSocketIsReplaced) {
    TPIPCTestService first(kService, queue_);
    ASSERT_TRUE(first.start());
    TPErrorRef error;
    EXPECT_EQ(TPIPCListener::create(kService, true, queue_, [](const TPIPCConnectionRef&) {}, &error), nullptr);
    EXPECT_TRUE(logged("already offered"));
    first.stop();
    // A socket file left behind by a dead process.
    std::string path = TPIPCServicePath(kService, true);
    int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Binding creates the file, and closing does not remove it. What is left is a socket file with
    // no listener, just as after a crash.
    close(raw);
    TPIPCTestService second(kService, queue_);
    EXPECT_TRUE(second.start());
}

// Blocks the service in its first message while the client sends three times the unhandled bound,
// then checks that nothing was lost or reordered once it moves on.
TEST_F(TPIPCConnectionTest, FloodBeyondTheUnhandledBoundArrivesCompleteAndInOrder) {
    TPIPCTestService service(kService, queue_);
    TPDispatchSemaphore release;
    std::atomic<bool> first{true};
    service.recorder.setOnMessage([&](const TPIPCEvent&) {
        // Only the first message waits, because the exchange clears the flag. Later ones pass
        // through, so one signal is enough.
        if (first.exchange(false)) release.wait();  // the service is stuck for a while
    });
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    constexpr int kCount = 3 * static_cast<int>(kTPIPCMaxUnhandledMessages);
    std::thread unstick([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.signal();
    });
    for (int i = 0; i < kCount;) {
        // The index advances only when the send was accepted. A refused one is tried again with
        // the same number, so the accepted sequence has no gaps and no repeats.
        if (client->send(messageWithIndex(i))) ++i;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));  // our own send bound
    }
    unstick.join();
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, kCount));
    auto received = service.recorder.messages();
    ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(indexOf(received[i]), i);
    client->cancel();
}

// The service side of raw client sockets: tests see exactly the frames a
// peer connection writes, and when.
class TPIPCWriteTest : public TPIPCTestEnvironment {
protected:
    // The listener is created after the base fixture is ready and cancelled before that is torn
    // down, so it lives wholly within the environment it uses.
    void SetUp() override {
        TPIPCTestEnvironment::SetUp();
        listener_ = TPIPCListener::create(kService, true, queue_, [this](const TPIPCConnectionRef& peer) {
            peer->setEventHandler([](const TPIPCEvent&) {});
            peer->resume();
            std::lock_guard<std::mutex> lock(mutex_);
            // Keeping the reference lets the test send on the peer later. The lock is needed
            // because connectRaw reads the list from the test thread.
            peers_.push_back(peer);
        });
        ASSERT_TRUE(listener_);
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        for (auto& peer : peers_) peer->cancel();
        // The test framework calls TearDown even after a failed assertion in SetUp, so the
        // listener may be null here.
        if (listener_) listener_->cancel();
        // Callbacks still queued may use this object's members, so they have to finish before the
        // fixture goes away.
        drain();
        TPIPCTestEnvironment::TearDown();
    }
    // A raw client and the service's connection to it.
    std::pair<int, TPIPCConnectionRef> connectRaw() {
        const int fd = tp_ipc_raw::rawConnect(TPIPCServicePath(kService, true));
        if (fd < 0) return {-1, nullptr};
        fds_.push_back(fd);
        // Pairs sockets and peers by position: clients connect one at a time and each waits for
        // its peer, so the second socket belongs to peers_[1]. If no peer shows up in time the
        // result is null, which the tests check.
        const size_t want = fds_.size();
        TPIPCConnectionRef peer;
        TPWaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (peers_.size() >= want) peer = peers_[want - 1];
            return peer != nullptr;
        });
        return {fd, peer};
    }
    static bool readable(int fd) {
        // With a timeout of 0, poll answers for this moment and does not wait. It also reports a
        // hang-up or an error, not just data.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // The "i" of each frame that arrives until the socket is quiet.
    static std::vector<int64_t> readIndices(int fd) {
        std::vector<int64_t> out;
        for (const auto& frame : tp_ipc_raw::readFramesUntilQuiet(fd, 0.2)) out.push_back(indexOf(frame.body));
        return out;
    }

    std::shared_ptr<TPIPCListener> listener_;
    // Guards peers_, which the listener's callback fills while the test thread looks for its peer.
    std::mutex mutex_;
    std::vector<TPIPCConnectionRef> peers_;
    // Raw client sockets in the order they connected. Their number picks the matching peer, and
    // TearDown closes them, so tests must not close them themselves.
    std::vector<int> fds_;
};

// Inside a write batch plain messages wait until the batch ends or a write's
// worth has gathered, and a request goes out at once with what waited before
// it; a message prepared once goes to every connection with each one's own
// id; a keyed run of a write's worth loses none.
TEST_F(TPIPCWriteTest, AWriteBatchCorksPlainMessagesAndWritesThemARunAtATime) {
    auto [a, peerA] = connectRaw();
    auto [b, peerB] = connectRaw();
    ASSERT_TRUE(peerA && peerB);
    // One full write and two more, so that something is left waiting after the first run has gone
    // out.
    std::vector<TPIPCPreparedMessage> prepared(kTPIPCFramesPerWrite + 2);
    for (size_t i = 0; i < prepared.size(); ++i)
        ASSERT_TRUE(TPIPCPreparedMessage::prepare(*messageWithIndex(static_cast<int64_t>(i)), prepared[i]));
    auto sendBoth = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            for (const auto& peer : {peerA, peerB}) {
                // The key and the run length let up to a run of messages wait unwritten without
                // replacing one another. A failed assertion here leaves only the lambda, not the
                // test.
                ASSERT_TRUE(peer->send(prepared[i], "fix", kTPIPCLatestWinsRun));
            }
        }
    };
    auto range = [](int64_t from, int64_t to) {
        std::vector<int64_t> out;
        for (int64_t i = from; i < to; ++i) out.push_back(i);
        return out;
    };
    const auto run = static_cast<int64_t>(kTPIPCFramesPerWrite);
    {
        // The inner scope sets the batch's lifetime: its end writes what is still waiting, which
        // the check after the block relies on.
        TPIPCWriteBatch batch;
        // Three messages are below a write's worth, so both sockets must stay silent.
        sendBoth(0, 3);
        EXPECT_FALSE(readable(a));
        EXPECT_FALSE(readable(b));
        sendBoth(3, kTPIPCFramesPerWrite);  // a write's worth goes out while the batch lives
        EXPECT_EQ(readIndices(a), range(0, run));
        EXPECT_EQ(readIndices(b), range(0, run));
        sendBoth(kTPIPCFramesPerWrite, kTPIPCFramesPerWrite + 2);
        EXPECT_FALSE(readable(a));
        // The request goes to the first peer alone. It takes that peer's two waiting messages
        // along in front of it, while the second peer's two go on waiting.
        peerA->sendWithReply(messageWithIndex(100), [](const TPDictionaryRef&, const TPErrorRef&) {});
        auto withRequest = range(run, run + 2);
        withRequest.push_back(100);
        EXPECT_EQ(readIndices(a), withRequest);
        EXPECT_FALSE(readable(b));
    }
    // The end of the batch has now written the two messages left for the second peer.
    EXPECT_EQ(readIndices(b), range(run, run + 2));
    // Ids stay this connection's own: increasing, whoever else got the bytes.
    sendBoth(0, 2);
    auto frames = tp_ipc_raw::readFramesUntilQuiet(b, 0.2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].header.messageId, frames[0].header.messageId + 1);
    // The second peer had sent a full run and two more, so with ids counted from 1 the next is run
    // + 3. The first peer also sent a request and is one further on, so an id shared through the
    // prepared message would show here.
    EXPECT_EQ(frames[0].header.messageId, static_cast<uint64_t>(run + 3));
}

// A reader that stops reading: of a keyed stream sent with a run, the newest
// run waits whole and in order behind what the socket took; messages without
// a key all arrive.
TEST_F(TPIPCWriteTest, AStalledReaderKeepsTheNewestRunOfAKeyAndEveryOtherMessage) {
    auto [fd, peer] = connectRaw();
    ASSERT_TRUE(peer);
    constexpr int kCount = 3000;  // far beyond the socket buffers
    for (int i = 0; i < kCount; ++i) {
        TPIPCPreparedMessage message;
        ASSERT_TRUE(TPIPCPreparedMessage::prepare(*messageWithIndex(i), message));
        ASSERT_TRUE(peer->send(message, "fix", kTPIPCLatestWinsRun));
        // Every hundredth step also sends a message without a key, numbered below zero: -1, -101,
        // -201 and so on to -2901. The sign alone tells the two kinds apart on arrival.
        if (i % 100 == 0) {
            ASSERT_TRUE(peer->send(messageWithIndex(-1 - i)));
        }
    }
    std::vector<int64_t> keyed;
    std::vector<int64_t> others;
    // Reading starts only here, after all the sends, so until now the peer could write no more
    // than the socket took.
    for (int64_t i : readIndices(fd)) (i >= 0 ? keyed : others).push_back(i);
    ASSERT_EQ(others.size(), static_cast<size_t>(kCount / 100));
    // All 30 must be there in the order sent: the third, for example, is -1 - 2 * 100 = -201.
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i], -1 - static_cast<int64_t>(i) * 100);
    ASSERT_GE(keyed.size(), kTPIPCLatestWinsRun);
    // Fewer than were sent shows that older keyed messages really were replaced while they waited.
    EXPECT_LT(keyed.size(), static_cast<size_t>(kCount));
    // Gaps are allowed where messages were replaced, but a repeat or a step back is not.
    for (size_t i = 1; i < keyed.size(); ++i) ASSERT_GT(keyed[i], keyed[i - 1]);
    // The last run's worth of keyed messages must be the newest ones without a gap, ending at
    // 2999.
    for (size_t i = 0; i < kTPIPCLatestWinsRun; ++i)
        EXPECT_EQ(keyed[keyed.size() - kTPIPCLatestWinsRun + i], kCount - static_cast<int64_t>(kTPIPCLatestWinsRun) + static_cast<int64_t>(i));
}

// A reply context belongs to the connection its request came on. This checks that it does not
// carry over when the same client object reconnects.
TEST_F(TPIPCConnectionTest, ReplyToARequestFromAVanishedServiceIsNotSentToItsSuccessor) {
    auto service = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(service->start());
    TPIPCEventRecorder events;
    auto client = connect(events);
    ASSERT_TRUE(client->send(messageWithIndex(0)));
    ASSERT_TRUE(service->waitForPeers(1));
    // The service asks the client something, then dies before the answer.
    service->peers()[0]->sendWithReply(messageWithIndex(1), [](const TPDictionaryRef&, const TPErrorRef&) {});
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Message));
    // The service sent nothing but this request, so the latest event is the one that carries the
    // context.
    auto context = events.events().back().reply;
    ASSERT_TRUE(context);
    service->stop();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
    auto successor = std::make_unique<TPIPCTestService>(kService, queue_);
    ASSERT_TRUE(successor->start());
    ASSERT_TRUE(TPNotifyPost(kService));
    ASSERT_TRUE(client->send(messageWithIndex(2)));
    // Message 2 arriving proves that the client is connected to the successor, so the refusal
    // below cannot be due to a missing connection.
    ASSERT_TRUE(successor->recorder.waitFor(TPIPCEventType::Message));
    TPErrorRef error;
    EXPECT_FALSE(context->sendReply(messageWithIndex(3), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorInterrupted);
    // The successor keeps its client: no stray reply reached it.
    ASSERT_TRUE(client->send(messageWithIndex(4)));
    // Two messages in all, 2 and 4, show that the connection still works after the refused reply.
    EXPECT_TRUE(successor->recorder.waitFor(TPIPCEventType::Message, 2));
    EXPECT_EQ(successor->recorder.count(TPIPCEventType::Invalidated), 0u);
    client->cancel();
}

// ---- who the client trusts ----

class TPIPCTrustTest : public TPIPCConnectionTest {};

// Each row changes one thing about the path of a running service and checks whether the client
// still connects. The last row is the counterpart that must be accepted.
TEST_F(TPIPCTrustTest, UntrustedServicePathsAreRefusedBeforeConnecting) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Row {
        const char* name;
        // Makes the row's change once the service is listening and before the client exists.
        std::function<void(const std::string& path, const std::string& dir)> plant;
        bool refused;
        // Text the log must contain. It shows that the refusal came from this row's change and not
        // from some other check.
        const char* why;
    };
    const uid_t nobody = 65534;
    const Row rows[] = {
        {"symlink", [](const std::string& p, const std::string& dir) {
             // The link leads to the live socket under its new name, so following it would work;
             // the link itself has to be the reason for refusing.
             ASSERT_EQ(symlink((dir + "/real").c_str(), p.c_str()), 0);
         }, true, "symbolic link"},
        {"regular file", [](const std::string& p, const std::string&) {
             int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             close(fd);
         }, true, "not a socket"},
        {"owned by another user", [&](const std::string& p, const std::string&) {
             ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
         }, true, "untrusted user"},
        {"world-writable directory", [](const std::string&, const std::string& dir) {
             ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
         }, true, "world-writable"},
        {"world-writable sticky directory", [](const std::string&, const std::string& dir) {
             // With the sticky bit, users cannot remove or rename entries that belong to others,
             // so the socket cannot be swapped although the directory is open to all.
             ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
         }, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = TPIPCRuntimeDirectory(true);
        std::string path = TPIPCServicePath(kService, true);
        TPIPCTestService service(kService, queue_);
        ASSERT_TRUE(service.start());
        // A real listener at the real path, so that only the planted change
        // decides; the symlink and file rows replace the socket itself.
        if (std::string(row.name) == "symlink" || std::string(row.name) == "regular file") {
            // Renaming frees the path for the planted entry, while the listener stays reachable
            // under the new name.
            ASSERT_EQ(rename(path.c_str(), (dir + "/real").c_str()), 0);
        }
        row.plant(path, dir);
        TPIPCEventRecorder events;
        auto client = connect(events);
        // The result is ignored, since the connection may have been refused already. The message
        // serves as a probe: it must arrive in the accepted row and in no other.
        client->send(messageWithIndex(1));
        if (row.refused) {
            EXPECT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
            EXPECT_TRUE(waitLogged(row.why)) << row.why;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(service.recorder.count(TPIPCEventType::Message), 0u);
        } else {
            EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
            EXPECT_EQ(events.count(TPIPCEventType::Invalidated), 0u);
        }
        client->cancel();
        service.stop();
        // Undoes the row's change for the next one. Which files are left depends on the row, so
        // the results of the removals are not checked.
        chmod(dir.c_str(), 0755);
        unlink(path.c_str());
        unlink((dir + "/real").c_str());
    }
}

// The parent binds the socket as root and a child listens on it as another user, so the file
// passes the checks on the path and only the process behind it gives a reason to refuse.
TEST_F(TPIPCTrustTest, ServiceProcessOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    // The socket file is ours (root's), but the process that listens on it
    // runs as nobody: only SO_PEERCRED tells.
    std::string dir = TPIPCRuntimeDirectory(true);
    ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
    std::string path = TPIPCServicePath(kService, true);
    int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first, because after setuid the process may no longer do it.
        // Listening comes last, since Linux reports to the connecting side the credentials held at
        // the time of listen.
        if (setgid(65534) != 0 || setuid(65534) != 0 || listen(raw, 8) != 0) _exit(2);
        char ready = 'r';
        if (write(report[1], &ready, 1) != 1) _exit(3);
        int peer = accept(raw, nullptr, nullptr);
        if (peer < 0) _exit(4);
        // Whatever the client sends before it gives up.
        char buffer[256];
        ssize_t total = 0;
        for (;;) {
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0) break;
            total += n;
        }
        // The exit status carries the result to the parent: 0 if nothing was received, 1 if bytes
        // came, and 2 to 4 for a failed step before that. _exit ends the child without running the
        // parent's exit handlers or the rest of the tests.
        _exit(total == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    char ready = 0;
    // Waits for the child's byte, so that the client does not connect before anyone listens.
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    close(report[0]);
    close(report[1]);
    // The child has its own copy of the descriptor, so from here on the socket is held open by the
    // child alone.
    close(raw);

    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->send(messageWithIndex(1));  // held until connected: must never leave
    client->resume();
    EXPECT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
    EXPECT_TRUE(waitLogged("untrusted user"));
    int status = 0;
    // The child ends when its read sees the client's side close, so its status covers everything
    // the client sent on that connection.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client sent bytes to an impostor";
    unlink(path.c_str());
}

}  // namespace
