// Peer limits of the service side: each one hit by a raw peer, logged once,
// and an honest client still served afterwards.
#include "System/IPC/TPIPCLimits.h"

#include <gtest/gtest.h>

#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPIPCRawPeerTestSupport.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

using namespace tp_ipc_raw;

constexpr const char* kService = "com.orvane.test.limits";

// The account is one object shared by the whole process, so whatever this test takes it gives back
// before it ends; a remainder would count against the tests that follow.
TEST(TPPeerAccountTest, OneUidCannotTakeEveryPlace) {
    auto& account = TPPeerAccount::shared();
    // An eighth of 1024 is 128, more than the minimum reserve of 64, so 1024 - 128 = 896 places
    // remain and one uid may have half of them.
    account.setDescriptorLimitForTesting(1024);  // capacity 896, 448 per uid
    const uid_t attacker = 4000001, honest = 4000002;
    size_t admitted = 0;
    while (account.admitConnection(attacker)) ++admitted;
    EXPECT_EQ(admitted, account.connectionsPerUidCapacity());
    EXPECT_LT(admitted, account.connectionCapacity());
    EXPECT_TRUE(account.admitConnection(honest));
    EXPECT_GE(account.hits(TPPeerLimit::ConnectionsPerUid), 1u);
    account.releaseConnection(honest);
    for (size_t i = 0; i < admitted; ++i) account.releaseConnection(attacker);

    // Descriptors and unfinished bytes: per uid first, then overall.
    const uid_t others[] = {4000003, 4000004, 4000005, 4000006, 4000007};
    EXPECT_TRUE(account.holdDescriptors(attacker, TPPeerAccount::kMaxDescriptorsPerUid));
    EXPECT_FALSE(account.holdDescriptors(attacker, 1));
    // Each uid asks for its full 64 descriptors and the process may hold 256, so four holders fit:
    // the uid above and three of these five. The other two are under their own limit and fail on
    // the overall one, which the hit check after this relies on.
    size_t extra = 0;
    for (uid_t uid : others)
        if (account.holdDescriptors(uid, TPPeerAccount::kMaxDescriptorsPerUid)) ++extra;
    EXPECT_EQ((extra + 1) * TPPeerAccount::kMaxDescriptorsPerUid, TPPeerAccount::kMaxDescriptors);
    EXPECT_GE(account.hits(TPPeerLimit::Descriptors), 1u);
    account.releaseDescriptors(attacker, TPPeerAccount::kMaxDescriptorsPerUid);
    // Indexing by count works because all ask for the same amount: once one is refused, so are the
    // later ones, and the successes are the first `extra` entries.
    for (size_t i = 0; i < extra; ++i) account.releaseDescriptors(others[i], TPPeerAccount::kMaxDescriptorsPerUid);
    EXPECT_TRUE(account.holdBytes(attacker, TPPeerAccount::kMaxUnfinishedBytesPerUid));
    EXPECT_FALSE(account.holdBytes(attacker, 1));
    EXPECT_TRUE(account.holdBytes(honest, 1));
    account.releaseBytes(attacker, TPPeerAccount::kMaxUnfinishedBytesPerUid);
    account.releaseBytes(honest, 1);
    account.setDescriptorLimitForTesting(0);
}

TEST(TPPeerAccountTest, CapacityKeepsADescriptorReserve) {
    auto& account = TPPeerAccount::shared();
    // The reserve is an eighth for 1024 (128) and 65536 (8192). For 256 an eighth is only 32, so
    // the minimum of 64 applies; with a limit of 64 that minimum takes everything.
    struct Row {
        size_t limit, capacity;
    } rows[] = {{1024, 1024 - 128}, {256, 256 - 64}, {64, 0}, {65536, 65536 - 8192}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        account.setDescriptorLimitForTesting(row.limit);
        EXPECT_EQ(account.connectionCapacity(), row.capacity);
    }
    account.setDescriptorLimitForTesting(0);
}

class TPIPCLimitsTest : public TPIPCTestEnvironment {
protected:
    // A client of the service that sends one message and waits for the answer.
    bool honestClientServed(TPIPCTestService&) {
        auto client = TPIPCConnection::createClient(kService, true, queue_);
        client->setEventHandler([](const TPIPCEvent&) {});
        client->resume();
        auto ping = TPDictionary::create();
        ping->set("ping", TPBoolean::create(true));
        TPErrorRef error;
        auto reply = client->sendWithReplySync(ping, 10.0, &error);
        client->cancel();
        return reply != nullptr;
    }
    void answerEverything(TPIPCTestService& service) {
        service.answer = [](const TPDictionaryRef&) { return TPDictionary::create(); };
    }
    size_t countLogged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        size_t n = 0;
        for (const auto& m : log_) n += m.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(TPIPCLimitsTest, PeersThatStallAreDroppedAfterTheirTimeOut) {
    TPIPCTestService service(kService, queue_);
    service.policy.idleTimeout = 0.6;
    service.policy.frameTimeout = 0.2;
    answerEverything(service);
    ASSERT_TRUE(service.start());
    const std::string path = TPIPCServicePath(kService, true);
    struct Row {
        const char* name;
        std::vector<uint8_t> sent;
        TPPeerLimit limit;
    } rows[] = {
        {"says nothing", {}, TPPeerLimit::IdleTimeout},
        {"half a header", frame(kTrueEntry, 0, 0, 0, 1), TPPeerLimit::FrameTimeout},
        {"a message, then half a frame", frame(kTrueEntry, 0, 0, 0, 1), TPPeerLimit::FrameTimeout},
    };
    rows[1].sent.resize(10);
    auto second = frame(kTrueEntry, 0, 0, 0, 2);
    // The first message is whole, so the peer is past the idle time-out; the second lacks its last
    // three bytes and can only end in the frame time-out.
    rows[2].sent.insert(rows[2].sent.end(), second.begin(), second.end() - 3);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two rows hit the same limit and the counter is not reset between them, so each row
        // compares with its own starting value.
        const uint64_t before = TPPeerAccount::shared().hits(row.limit);
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        if (!row.sent.empty()) {
            ASSERT_TRUE(sendRaw(fd, row.sent, 0));
        }
        EXPECT_TRUE(closedByPeer(fd, 10.0));
        close(fd);
        EXPECT_GT(TPPeerAccount::shared().hits(row.limit), before);
    }
    EXPECT_TRUE(honestClientServed(service));
    EXPECT_LE(countLogged("limit reached: frame time-out"), 1u);
}

TEST_F(TPIPCLimitsTest, DescriptorsAndUnfinishedFramesAreBoundedPerUid) {
    TPIPCTestService service(kService, queue_);
    answerEverything(service);
    ASSERT_TRUE(service.start());
    const std::string path = TPIPCServicePath(kService, true);
    // Each peer holds an unfinished frame: 16 descriptors, or a 16 MiB body.
    struct Row {
        const char* name;
        uint32_t bodyLength;
        size_t fds;
        size_t fitting;  // peers the per-uid bound lets hold one each
    } rows[] = {
        {"descriptors", 64, 16, TPPeerAccount::kMaxDescriptorsPerUid / 16},
        {"bytes", kTPIPCMaxBodyLength, 0, TPPeerAccount::kMaxUnfinishedBytesPerUid / (kTPIPCMaxBodyLength + 32)},
    };
    // The limits give 64 / 16 = 4 peers for descriptors and, because the 32 extra bytes per frame
    // count too, 2 rather than 3 for bodies: 3 * (16 MiB + 32) is 96 bytes over 48 MiB.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> held;
        size_t dropped = 0;
        for (size_t i = 0; i < row.fitting + 2; ++i) {
            int fd = rawConnect(path);
            ASSERT_GE(fd, 0);
            auto start = header(0, 1, 0, row.bodyLength, static_cast<uint32_t>(row.fds));
            // One byte of the announced body keeps the frame begun but incomplete, so what it
            // holds stays charged to the peer's uid.
            start.push_back(0x08);
            ASSERT_TRUE(sendRaw(fd, start, row.fds));
            held.push_back(fd);
        }
        for (int fd : held) dropped += closedByPeer(fd, 0.5);
        EXPECT_EQ(dropped, 2u);
        // 4 * 16 = 64 descriptors from the peers that stayed in the first row, none in the second;
        // those sent by the two dropped peers must be closed by now.
        EXPECT_EQ(openMarkers(), static_cast<int>(row.fitting * row.fds));
        EXPECT_TRUE(honestClientServed(service));
        for (int fd : held) close(fd);
        EXPECT_TRUE(TPWaitUntil([] { return openMarkers() == 0; }, 5.0));
    }
}

TEST_F(TPIPCLimitsTest, ConnectionsPastTheUidShareAreClosedAtOnce) {
    auto& account = TPPeerAccount::shared();
    // An eighth of 200 is only 25, so the minimum reserve of 64 applies: 200 - 64 = 136, and half
    // of that is 68.
    account.setDescriptorLimitForTesting(200);  // capacity 136, 68 per uid
    TPIPCTestService service(kService, queue_);
    // The held peers stay silent, and a drop for idleness would be mistaken for a drop at the
    // connection limit.
    service.policy.idleTimeout = 0;
    answerEverything(service);
    ASSERT_TRUE(service.start());
    const size_t share = account.connectionsPerUidCapacity();
    std::vector<int> held;
    for (size_t i = 0; i < share + 3; ++i) held.push_back(rawConnect(TPIPCServicePath(kService, true)));
    // The first `share` stay; the rest are closed as they are accepted.
    size_t dropped = 0;
    // A short look is enough at the 68 peers expected to stay; the last three get up to 3 seconds
    // to see the close. This relies on connections being accepted in the order they were made.
    for (size_t i = 0; i < held.size(); ++i) dropped += closedByPeer(held[i], i < share ? 0.01 : 3.0);
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(account.connections(), share);
    for (int fd : held) close(fd);
    // Places return only after the service sees each hang-up. Connecting again earlier could still
    // meet a full share, as the honest client has the same uid.
    EXPECT_TRUE(TPWaitUntil([&] { return account.connections() == 0; }, 5.0));
    EXPECT_TRUE(honestClientServed(service));
    account.setDescriptorLimitForTesting(0);
}

TEST_F(TPIPCLimitsTest, TheQueueToAPeerThatDoesNotReadIsBoundedAndCounted) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    int fd = rawConnect(TPIPCServicePath(kService, true));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(service.waitForPeers(1));
    auto peer = service.peers()[0];
    const uint64_t before = TPPeerAccount::shared().hits(TPPeerLimit::QueueLength);
    auto blob = TPDictionary::create();
    blob->set("b", TPData::create(std::vector<uint8_t>(1024, 7)));
    // The loop is meant to end when send() returns false at the bound. The second condition only
    // keeps the test from running forever if that does not happen.
    size_t queued = 0;
    while (peer->send(blob) && queued < 10 * kTPIPCMaxHeldMessages) ++queued;
    EXPECT_LE(queued, kTPIPCMaxHeldMessages + 512);  // the bound, plus what the socket took
    EXPECT_GT(TPPeerAccount::shared().hits(TPPeerLimit::QueueLength), before);
    close(fd);
}

TEST_F(TPIPCLimitsTest, AFloodingPeerIsSlowedToItsRateAndLosesNothing) {
    TPIPCTestService service(kService, queue_);
    service.policy.messagesPerSecond = 200;
    service.policy.messageBurst = 20;
    ASSERT_TRUE(service.start());
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler([](const TPIPCEvent&) {});
    client->resume();
    const uint64_t before = TPPeerAccount::shared().hits(TPPeerLimit::MessageRate);
    constexpr int kMessages = 120;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        auto m = TPDictionary::create();
        m->set("n", TPNumber::createInt64(i));
        ASSERT_TRUE(client->send(m));
    }
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message, kMessages, 20.0));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 120 messages less the burst of 20, less 10 as slack for timing, leave 90 at 200 a second: at
    // least 0.45 seconds.
    EXPECT_GE(seconds, (kMessages - 20 - 10) / 200.0);  // never faster than the rate allows
    auto messages = service.recorder.messages();
    // The limit pauses reading and drops no message, so all 120 must arrive, in the order sent.
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i]->getAs<TPNumber>("n")->int64Value(), i);
    EXPECT_GT(TPPeerAccount::shared().hits(TPPeerLimit::MessageRate), before);
    client->cancel();
}

}  // namespace
