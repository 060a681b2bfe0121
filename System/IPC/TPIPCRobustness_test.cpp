// The socket layer under signals, descriptor exhaustion and dead peers.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/resource.h>
#include <mutex>
#include <set>
#include <thread>

#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

constexpr const char* kService = "com.orvane.test.robust";

TPDictionaryRef withIndex(int64_t i) {
    auto d = TPDictionary::create();
    d->set("i", TPNumber::createInt64(i));
    return d;
}

int64_t indexOf(const TPDictionaryRef& d) {
    auto n = d ? d->getAs<TPNumber>("i") : nullptr;
    return n ? n->int64Value() : -1;
}

class TPIPCRobustnessTest : public TPIPCTestEnvironment {};

void onSignal(int) {}

TEST_F(TPIPCRobustnessTest, SignalsWithoutRestartDoNotBreakRoundTrips) {
    struct sigaction action {}, previous{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    TPIPCTestService service(kService, queue_);
    service.answer = [](const TPDictionaryRef& m) { return withIndex(indexOf(m) + 1); };
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, TPDispatchQueue::create("ipc.test.client"));
    client->setEventHandler(events.handler());
    client->resume();

    std::atomic<bool> stop{false};
    std::thread storm([&] {
        // Signals land on whichever thread the kernel picks, the I/O thread included.
        while (!stop.load()) {
            kill(getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        TPErrorRef error;
        auto reply = client->sendWithReplySync(withIndex(i), 5.0, &error);
        if (indexOf(reply) != i + 1) ++wrong;
    }
    stop = true;
    storm.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(events.count(TPIPCEventType::Interrupted), 0u);
    client->cancel();
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TPIPCRobustnessTest, OutOfDescriptorsIsAnInterruptionThatRecovers) {
#ifdef TERRAPOS_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check and report";
#endif
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(TPTestOpenDescriptorCount()) + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Fill every free slot below the limit, so that nothing new can open.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    bool interrupted = events.waitFor(TPIPCEventType::Interrupted);
    ASSERT_TRUE(client->send(withIndex(1)));  // held
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(events.count(TPIPCEventType::Invalidated), 0u);
    // The back-off finds the service once descriptors are available again.
    EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, 1, 3.0));
    client->cancel();
}

TEST_F(TPIPCRobustnessTest, SendingToAPeerThatWentAwayRaisesNoSignal) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    ASSERT_TRUE(client->send(withIndex(1)));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    auto peer = service.peers()[0];
    client->cancel();
    // SIGPIPE would end this test program; the peer just learns that its client left.
    auto blob = TPDictionary::create();
    blob->set("b", TPData::create(std::vector<uint8_t>(256 * 1024, 1)));
    for (int i = 0; i < 20; ++i) peer->send(blob);
    EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Invalidated));
}


// A client that sends a burst and leaves at once: the service's next write
// finds it gone while the end of the burst is still unread (the service's
// handler is held, so reading stops at the backlog bound). Every message the
// client sent is still handled, in order, and only then does the peer end.
TEST_F(TPIPCRobustnessTest, AClientLeavingRightAfterABurstHasEveryMessageHandled) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    auto client = TPIPCConnection::createClient(kService, true, TPDispatchQueue::create("ipc.test.leaver"));
    client->resume();
    ASSERT_TRUE(client->send(withIndex(0)));
    ASSERT_TRUE(service.waitForPeers(1));
    auto peer = service.peers()[0];
    TPDispatchSemaphore release(0);
    queue_->async([&] { release.wait(); });
    const int burst = static_cast<int>(kTPIPCMaxUnhandledMessages) + 100;
    for (int i = 1; i < burst;) {
        if (client->send(withIndex(i))) ++i;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TPDispatchSemaphore written(0);
    client->sendBarrier([&] { written.signal(); });
    ASSERT_TRUE(written.wait(10.0));
    ASSERT_TRUE(TPWaitUntil([&] { return peer->waitingMessages() >= kTPIPCMaxUnhandledMessages; }));
    client->cancel();
    // The client's socket is gone: this write fails and says so.
    EXPECT_FALSE(peer->send(withIndex(-1)));
    EXPECT_FALSE(peer->send(withIndex(-2)));
    release.signal();
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Invalidated, 1, 10.0));
    std::vector<TPIPCEvent> events = service.recorder.events();
    ASSERT_EQ(events.size(), static_cast<size_t>(burst) + 1);
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(events[i].type, TPIPCEventType::Message) << i;
        EXPECT_EQ(indexOf(events[i].message), i);
    }
    EXPECT_EQ(events.back().type, TPIPCEventType::Invalidated);
}

TEST_F(TPIPCRobustnessTest, ClientHandlerWaitingForAReplyBehindAFloodStillGetsIt) {
    TPIPCTestService service(kService, queue_);
    service.answer = [](const TPDictionaryRef& m) { return withIndex(indexOf(m) + 1); };
    ASSERT_TRUE(service.start());
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    std::atomic<int64_t> answer{0};
    std::atomic<int> seen{0};
    client->setEventHandler([&](const TPIPCEvent& e) {
        if (e.type != TPIPCEventType::Message) return;
        // The first message makes the handler wait for a reply that the
        // service sends after many more messages.
        if (seen++ == 0) answer = indexOf(client->sendWithReplySync(withIndex(41), 5.0));
    });
    client->resume();
    ASSERT_TRUE(client->send(withIndex(0)));
    ASSERT_TRUE(service.waitForPeers(1));
    auto peer = service.peers()[0];
    const int flood = 3 * static_cast<int>(kTPIPCMaxUnhandledMessages);
    for (int i = 0; i < flood;) {
        if (peer->send(withIndex(i))) ++i;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reply gets through, and what waited for the blocked handler was
    // bounded: every message was either delivered or dropped past the bound.
    EXPECT_TRUE(TPWaitUntil(
        [&] { return seen.load() + static_cast<int>(client->droppedMessages()) == flood && answer.load() == 42; }));
    EXPECT_EQ(answer.load(), 42);
    client->cancel();
}

}  // namespace

namespace {

// A client whose handler falls behind keeps a short run of the latest-wins
// messages, then only the newest, in the place of the last one of the run,
// and every other message in order; a handler busy for fewer messages than
// the run loses none.
TEST_F(TPIPCRobustnessTest, ALaggingClientKeepsOnlyTheNewestLatestWinsMessage) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    client->setLatestWinsKey([](const TPDictionary& m) { return m.contains("fix") ? std::string("fix") : ""; });
    std::mutex mutex;
    std::vector<std::string> seen;
    TPDispatchSemaphore release(0);
    client->setEventHandler([&](const TPIPCEvent& e) {
        if (e.type != TPIPCEventType::Message) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (auto fix = e.message->getAs<TPNumber>("fix")) seen.push_back("fix " + std::to_string(fix->int64Value()));
        if (auto other = e.message->getAs<TPNumber>("other"))
            seen.push_back("other " + std::to_string(other->int64Value()));
    });
    client->resume();
    ASSERT_TRUE(client->send(withIndex(0)));
    ASSERT_TRUE(service.waitForPeers(1));
    clientQueue->async([&] { release.wait(); });  // the handler's queue is busy
    auto peer = service.peers()[0];
    for (int i = 0; i < 2000; ++i) {
        auto m = TPDictionary::create();
        m->set(i % 500 == 0 ? "other" : "fix", TPNumber::createInt64(i));
        while (!peer->send(m)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // All 1,996 fixes read: the first ones up to the run wait, the newest
    // replaces the last of them over and over.
    const size_t run = kTPIPCLatestWinsRun;
    ASSERT_TRUE(TPWaitUntil([&] { return client->coalescedMessages() >= 1996 - run; }));
    release.signal();
    clientQueue->sync([] {});
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> expected = {"other 0"};
    for (size_t i = 1; i < run; ++i) expected.push_back("fix " + std::to_string(i));
    for (const char* rest : {"fix 1999", "other 500", "other 1000", "other 1500"}) expected.push_back(rest);
    EXPECT_EQ(seen, expected);
    client->cancel();
}

TEST_F(TPIPCRobustnessTest, ABrieflyBusyHandlerLosesNoLatestWinsMessage) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    client->setLatestWinsKey([](const TPDictionary& m) { return m.contains("fix") ? std::string("fix") : ""; });
    std::vector<int64_t> seen;  // only on the client queue
    client->setEventHandler([&](const TPIPCEvent& e) {
        if (e.type != TPIPCEventType::Message) return;
        if (auto fix = e.message->getAs<TPNumber>("fix")) seen.push_back(fix->int64Value());
    });
    client->resume();
    ASSERT_TRUE(client->send(withIndex(0)));
    ASSERT_TRUE(service.waitForPeers(1));
    TPDispatchSemaphore release(0);
    clientQueue->async([&] { release.wait(); });
    auto peer = service.peers()[0];
    const int fixes = static_cast<int>(kTPIPCLatestWinsRun);
    for (int i = 0; i < fixes; ++i) {
        auto m = TPDictionary::create();
        m->set("fix", TPNumber::createInt64(i));
        ASSERT_TRUE(peer->send(m));
    }
    auto marker = TPDictionary::create();  // read after every fix
    marker->set("i", TPNumber::createInt64(1));
    ASSERT_TRUE(peer->send(marker));
    ASSERT_TRUE(TPWaitUntil([&] { return client->waitingMessages() >= 1; }));
    release.signal();
    clientQueue->sync([] {});
    std::vector<int64_t> expected;
    for (int i = 0; i < fixes; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(client->coalescedMessages(), 0u);
    client->cancel();
}

// Inline delivery: a latest-wins message that finds the handler's queue idle
// is handled on the I/O thread, serialised with that queue; while the queue is
// busy it waits there as before; the stream keeps its order across both.
TEST_F(TPIPCRobustnessTest, InlineDeliveryUsesTheIOThreadOnlyWhileTheQueueIsIdleAndKeepsOrder) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    client->setLatestWinsKey([](const TPDictionary& m) { return m.contains("fix") ? std::string("fix") : ""; });
    client->setInlineDelivery(true);
    std::mutex mutex;
    std::vector<int64_t> seen;  // fixes as themselves, other messages as -1 - index
    std::set<int64_t> inlined;  // fixes handled on the I/O thread
    bool offQueue = false;
    client->setEventHandler([&](const TPIPCEvent& e) {
        if (e.type != TPIPCEventType::Message) return;
        std::lock_guard<std::mutex> lock(mutex);
        offQueue = offQueue || !clientQueue->isCurrent();
        if (auto fix = e.message->getAs<TPNumber>("fix")) {
            seen.push_back(fix->int64Value());
            if (TPIPCIOLoop::shared().isCurrent()) inlined.insert(fix->int64Value());
        } else {
            seen.push_back(-1 - indexOf(e.message));
        }
    });
    client->resume();
    ASSERT_TRUE(client->send(withIndex(0)));
    ASSERT_TRUE(service.waitForPeers(1));
    auto peer = service.peers()[0];
    auto fix = [](int64_t i) {
        auto m = TPDictionary::create();
        m->set("fix", TPNumber::createInt64(i));
        return m;
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    };
    // One at a time to an idle queue.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer->send(fix(i)));
        ASSERT_TRUE(TPWaitUntil([&] { return count() == static_cast<size_t>(i + 1); }));
    }
    // A busy queue: the fixes wait behind its block.
    TPDispatchSemaphore release(0);
    clientQueue->async([&] { release.wait(); });
    for (int i = 20; i < 25; ++i) ASSERT_TRUE(peer->send(fix(i)));
    ASSERT_TRUE(peer->send(withIndex(7)));  // read after the fixes
    ASSERT_TRUE(TPWaitUntil([&] { return client->waitingMessages() >= 1; }));
    ASSERT_TRUE(peer->send(fix(25)));
    release.signal();
    ASSERT_TRUE(TPWaitUntil([&] { return count() == 27; }));
    std::vector<int64_t> expected;
    for (int i = 0; i < 25; ++i) expected.push_back(i);
    expected.push_back(-8);
    expected.push_back(25);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(inlined.empty());  // the idle queue was passed by at least once
    for (int i = 20; i < 25; ++i) EXPECT_EQ(inlined.count(i), 0u) << i;
    client->cancel();
}

// What waits for a blocked handler is bounded: past the bound new messages
// are dropped (and counted), the first ones are delivered in order.
TEST_F(TPIPCRobustnessTest, MessagesWaitingForABlockedHandlerAreBounded) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    auto clientQueue = TPDispatchQueue::create("ipc.test.client");
    auto client = TPIPCConnection::createClient(kService, true, clientQueue);
    std::vector<int64_t> seen;  // only on the client queue
    client->setEventHandler([&](const TPIPCEvent& e) {
        if (e.type == TPIPCEventType::Message && e.message->contains("i")) seen.push_back(indexOf(e.message));
    });
    client->resume();
    ASSERT_TRUE(client->send(withIndex(-1)));
    ASSERT_TRUE(service.waitForPeers(1));
    TPDispatchSemaphore release(0);
    clientQueue->async([&] { release.wait(); });
    auto peer = service.peers()[0];
    const int flood = static_cast<int>(kTPIPCMaxUnhandledMessages) + 500;
    for (int i = 0; i < flood;) {
        if (peer->send(withIndex(i))) ++i;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(TPWaitUntil([&] { return client->droppedMessages() == 500u; }));
    release.signal();
    clientQueue->sync([] {});
    ASSERT_EQ(seen.size(), kTPIPCMaxUnhandledMessages);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i));
    client->cancel();
}

}  // namespace
