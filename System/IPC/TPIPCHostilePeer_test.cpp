// Hostile peers: raw sockets that send what our own encoder never would. The
// connection that receives it is dropped with a log line, nothing crashes,
// and every descriptor that arrived is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPIPCRawPeerTestSupport.h"
#include "Testing/TPIPCTestSupport.h"

namespace {

using namespace tp_ipc_raw;

constexpr const char* kService = "com.orvane.test.hostile";


// Reads one frame from the client and returns its message id (0 on failure).
uint64_t readRequest(int fd) {
    TPIPCFrameHeader h{};
    if (!readExactly(fd, &h, sizeof h)) return 0;
    std::vector<uint8_t> body(h.bodyLength);
    if (!body.empty() && !readExactly(fd, body.data(), body.size())) return 0;
    return h.messageId;
}

// A fake service: a raw listening socket at the service path and a thread
// that accepts. The first connection reads `requests` frames and then runs
// `script` with their ids; every later one is sent garbage at once (a
// service that drops each client). The accepted sockets stay open until
// stop(), so that only the client decides when a connection ends.
class ScriptedService {
public:
    using Script = std::function<void(int fd, const std::vector<uint64_t>& ids)>;

    ScriptedService(std::string name, size_t requests, Script script)
        : requests_(requests), script_(std::move(script)) {
        std::string dir = TPIPCRuntimeDirectory(true);
        TPIPCEnsureDirectory(dir, 0755);
        path_ = TPIPCServicePath(name, true);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener_, 64) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~ScriptedService() { stop(); }

    bool ok() const { return ok_; }
    size_t accepts() const { return accepts_.load(); }
    // Whether the client closed the first connection after the script ran.
    bool firstClosedByClient() const { return firstClosed_.load(); }
    bool scriptRan() const { return scriptRan_.load(); }
    // Whether the first connection is to be watched for its end after the script.
    void setWatchFirst(bool watch) { watchFirst_ = watch; }

    void stop() {
        if (thread_.joinable()) {
            char b = 's';
            (void)!write(stop_[1], &b, 1);
            thread_.join();
        }
        for (int fd : accepted_) close(fd);
        accepted_.clear();
        for (int* fd : {&listener_, &stop_[0], &stop_[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }

private:
    void run() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_.push_back(fd);
            if (accepts_.fetch_add(1) > 0) {
                sendRaw(fd, std::vector<uint8_t>(64, 0), 0);
                continue;
            }
            std::vector<uint64_t> ids;
            for (size_t i = 0; i < requests_; ++i) ids.push_back(readRequest(fd));
            script_(fd, ids);
            scriptRan_ = true;
            if (watchFirst_) firstClosed_ = closedByPeer(fd);
        }
    }

    const size_t requests_;
    const Script script_;
    std::string path_;
    bool ok_ = false;
    bool watchFirst_ = true;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<int> accepted_;  // only on the thread, then in stop()
    std::atomic<size_t> accepts_{0};
    std::atomic<bool> firstClosed_{false};
    std::atomic<bool> scriptRan_{false};
};

// Counts how often a reply handler ran and what it got.
struct CallRecord {
    std::atomic<int> calls{0};
    std::atomic<long> code{-1};  // 0 for a reply, else the error code
    TPIPCConnection::ReplyHandler handler() {
        return [this](const TPDictionaryRef& reply, const TPErrorRef& error) {
            code = reply ? 0 : (error ? error->code() : -2);
            ++calls;
        };
    }
};

class TPIPCHostilePeerTest : public TPIPCTestEnvironment {
protected:
    // Whether one log line contains every one of `parts`.
    bool waitLoggedLine(const std::vector<std::string>& parts, double seconds = 3.0) {
        return TPWaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(logMutex_);
                for (const auto& m : log_) {
                    bool all = true;
                    for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
                    if (all) return true;
                }
                return false;
            },
            seconds);
    }
};

TEST_F(TPIPCHostilePeerTest, ServiceDropsAClientThatSendsABadFrame) {
    std::vector<uint8_t> deep;
    for (uint32_t i = 0; i < kTPIPCMaxDepth; ++i) deep = cat({deep, bytes({0x08}), u32(1), u32(1), bytes({'n'})});
    deep = cat({deep, bytes({0x08}), u32(0)});
    struct Row {
        const char* name;
        std::vector<uint8_t> data;
        size_t fds;
        bool closeAfter;
        const char* why;
    };
    const Row rows[] = {
        {"garbage", std::vector<uint8_t>(64, 0), 0, false, "bad magic"},
        {"wrong magic", cat({header(0, 1, 0, 5, 0, 0x11223344), bytes({0x08}), u32(0)}), 0, false, "bad magic"},
        {"length 0xFFFFFFFF", header(0, 1, 0, 0xFFFFFFFFu, 0), 0, false, "body too large"},
        {"oversize", header(0, 1, 0, kTPIPCMaxBodyLength + 1, 0), 0, false, "body too large"},
        {"length longer than what is sent", cat({header(0, 1, 0, 100, 0), bytes({0x08}), u32(0)}), 0, true,
         "closed inside a frame"},
        {"length shorter than the value", frame(cat({bytes({0x08}), u32(1), u32(1)})), 0, false, "truncated"},
        {"unknown type tag", frame(oneEntry(bytes({0x7f, 0, 0, 0, 0}))), 0, false, "unknown value type"},
        {"string not UTF-8", frame(oneEntry(cat({bytes({0x01}), u32(2), bytes({0xc3, 0x28})}))), 0, false,
         "not UTF-8"},
        {"nested too deep", frame(deep), 0, false, "nested too deep"},
        {"top level not a dictionary", frame(cat({bytes({0x07}), u32(0)})), 0, false, "not a dictionary"},
        {"descriptor with a frame that announces none", frame(cat({bytes({0x08}), u32(0)})), 1, false,
         "announces fewer"},
        {"descriptor announced, none passed", frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1), 0, false,
         "announced but not passed"},
        {"17 descriptors", frame(cat({bytes({0x08}), u32(0)}), 17), 17, false, "truncated"},
        {"253 descriptors where one is expected", frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1), 253, false,
         "truncated"},
        {"reply to an unknown request", frame(cat({bytes({0x08}), u32(0)}), 0, kTPIPCFrameFlagIsReply, 77), 0, false,
         "unknown request"},
        {"unknown flag", frame(cat({bytes({0x08}), u32(0)}), 0, 0x40), 0, false, "bad flags"},
    };
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    std::string path = TPIPCServicePath(kService, true);
    size_t dropped = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int before = TPTestOpenDescriptorCount();
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendRaw(fd, row.data, row.fds));
        if (row.closeAfter) shutdown(fd, SHUT_WR);
        EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Invalidated, ++dropped));
        EXPECT_TRUE(waitLogged(row.why)) << row.why;
        EXPECT_TRUE(waitLogged("dropping client peer"));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
        EXPECT_TRUE(TPWaitUntil([&] { return TPTestOpenDescriptorCount() <= before; }, 3.0))
            << TPTestOpenDescriptorCount() << " open, " << before << " before";
        EXPECT_EQ(openMarkers(), 0);
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.clear();
        }
    }
    // No message ever got through, and the service still serves.
    EXPECT_EQ(service.recorder.count(TPIPCEventType::Message), 0u);
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(kService, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    auto ok = TPDictionary::create();
    ok->set("k", TPBoolean::create(true));
    ASSERT_TRUE(client->send(ok));
    EXPECT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    client->cancel();
}

TEST_F(TPIPCHostilePeerTest, FrameWrittenOneByteAtATimeWithItsDescriptorLateStillArrives) {
    TPIPCTestService service(kService, queue_);
    ASSERT_TRUE(service.start());
    int fd = rawConnect(TPIPCServicePath(kService, true));
    ASSERT_GE(fd, 0);
    auto data = frame(oneEntry(cat({bytes({0x09}), u32(0)})), 1);
    for (size_t i = 0; i < data.size(); ++i) {
        // The descriptor travels with a byte in the middle of the frame.
        ASSERT_TRUE(sendRaw(fd, {data[i]}, i == 20 ? 1 : 0));
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    auto message = service.recorder.messages()[0];
    auto passed = message->getAs<TPFileDescriptor>("k");
    ASSERT_TRUE(passed);
    EXPECT_GE(fcntl(passed->fd(), F_GETFD), 0);
    EXPECT_EQ(service.recorder.count(TPIPCEventType::Invalidated), 0u);
    close(fd);
}

// The client side against a scripted fake service. Each row answers the
// client's two pending calls with something; a row is either hostile (the
// client drops the service with a log line, both calls end exactly once,
// every descriptor that arrived is closed, and the reconnects that follow
// keep to the back-off) or legal (the calls get their replies and the
// connection stays).
TEST_F(TPIPCHostilePeerTest, ClientDropsAHostileServiceAndKeepsItsPromises) {
    using Ids = std::vector<uint64_t>;
    using Script = ScriptedService::Script;
    // A script that sends fixed bytes with `fds` markers.
    auto sends = [](std::vector<uint8_t> data, size_t fds = 0) -> Script {
        return [data, fds](int fd, const Ids&) { sendRaw(fd, data, fds); };
    };
    auto reply = [](uint64_t to, std::vector<uint8_t> body = kTrueEntry, uint32_t fdCount = 0) {
        return frame(body, fdCount, kTPIPCFrameFlagIsReply, to, 1000 + to);
    };
    struct Row {
        const char* name;
        Script script;
        const char* why;  // the logged reason of the drop; null for a legal row
        long first;       // how the first call ends: 0 replied, else the error code
        long second;
    };
    const long kDropped = kTPIPCErrorInterrupted;
    const Row rows[] = {
        // Hostile: the stream cannot be followed past these.
        {"garbage", sends(std::vector<uint8_t>(64, 0xA5)), "bad magic", kDropped, kDropped},
        {"magic flipped", sends(cat({header(kTPIPCFrameFlagIsReply, 9, 1, 5, 0, ~kTPIPCFrameMagic), kEmptyDictionary})),
         "bad magic", kDropped, kDropped},
        {"version flipped",
         sends(cat({header(kTPIPCFrameFlagIsReply, 9, 1, 5, 0, kTPIPCFrameMagic, 2), kEmptyDictionary})),
         "unsupported version", kDropped, kDropped},
        {"unknown flag bit", sends(frame(kEmptyDictionary, 0, kTPIPCFrameFlagIsReply | 0x8000, 1)), "bad flags",
         kDropped, kDropped},
        {"reply that also expects a reply",
         sends(frame(kEmptyDictionary, 0, kTPIPCFrameFlagIsReply | kTPIPCFrameFlagExpectsReply, 1)), "bad flags",
         kDropped, kDropped},
        {"message id zero", sends(frame(kEmptyDictionary, 0, kTPIPCFrameFlagIsReply, 1, 0)), "bad message id",
         kDropped, kDropped},
        {"fd count over the limit", sends(frame(kEmptyDictionary, kTPIPCMaxFileDescriptors + 1)),
         "too many descriptors", kDropped, kDropped},
        {"fd count higher than passed", sends(frame(oneEntry(cat({bytes({0x09}), u32(0)})), 2), 1),
         "announced but not passed", kDropped, kDropped},
        {"descriptor with a frame that announces none", sends(reply(1, kEmptyDictionary), 1), "announces fewer",
         kDropped, kDropped},
        {"descriptor not referenced by the body", sends(reply(1, kEmptyDictionary, 1), 1), "descriptor mismatch",
         kDropped, kDropped},
        {"too many descriptors", sends(frame(kEmptyDictionary, kTPIPCMaxFileDescriptors), 17), "truncated",
         kDropped, kDropped},
        {"length 0xFFFFFFFF", sends(header(kTPIPCFrameFlagIsReply, 9, 1, 0xFFFFFFFFu, 0)), "body too large",
         kDropped, kDropped},
        {"largest length, then the service stops inside the frame",
         [](int fd, const Ids&) {
             sendRaw(fd, cat({header(kTPIPCFrameFlagIsReply, 9, 1, kTPIPCMaxBodyLength, 0), kEmptyDictionary}), 0);
             shutdown(fd, SHUT_WR);
         },
         "closed inside a frame", kDropped, kDropped},
        {"body not a dictionary",
         [&](int fd, const Ids& ids) { sendRaw(fd, reply(ids[0], cat({bytes({0x07}), u32(0)})), 0); },
         "not a dictionary", kDropped, kDropped},
        // Hostile: a reply nobody asked for cannot be matched to anything, so
        // the service and the client no longer agree on the conversation.
        {"unknown reply id", [&](int fd, const Ids& ids) { sendRaw(fd, reply(ids[1] + 100), 0); }, "unknown request",
         kDropped, kDropped},
        {"second reply to an answered call",
         [&](int fd, const Ids& ids) { sendRaw(fd, cat({reply(ids[0]), reply(ids[0])}), 0); }, "unknown request", 0,
         kDropped},
        // Legal: a stream may arrive in any pieces, descriptors included.
        {"replies written one byte at a time",
         [&](int fd, const Ids& ids) {
             auto data = cat({reply(ids[0], oneEntry(cat({bytes({0x09}), u32(0)})), 1), reply(ids[1])});
             for (size_t i = 0; i < data.size(); ++i) {
                 sendRaw(fd, {data[i]}, i == 40 ? 1 : 0);
                 if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
         },
         nullptr, 0, 0},
        // Legal: replies may come in any order.
        {"replies in reverse order",
         [&](int fd, const Ids& ids) { sendRaw(fd, cat({reply(ids[1]), reply(ids[0])}), 0); }, nullptr, 0, 0},
    };
    auto request = TPDictionary::create();
    request->set("k", TPBoolean::create(true));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string(kService) + ".client";
        ScriptedService fake(name, 2, row.script);
        ASSERT_TRUE(fake.ok());
        fake.setWatchFirst(row.why != nullptr);
        TPIPCEventRecorder events;
        auto client = TPIPCConnection::createClient(name, true, queue_);
        client->setEventHandler(events.handler());
        client->resume();
        CallRecord first, second;
        ASSERT_TRUE(client->sendWithReply(request, first.handler()));
        ASSERT_TRUE(client->sendWithReply(request, second.handler()));
        ASSERT_TRUE(TPWaitUntil([&] { return first.calls.load() > 0 && second.calls.load() > 0; }));
        EXPECT_EQ(first.code.load(), row.first);
        EXPECT_EQ(second.code.load(), row.second);
        if (row.why) {
            EXPECT_TRUE(waitLoggedLine({"dropping service peer of " + name + ": ", row.why})) << row.why;
            EXPECT_TRUE(events.waitFor(TPIPCEventType::Interrupted));
            EXPECT_TRUE(TPWaitUntil([&] { return fake.scriptRan(); }));
            // The fake waits for the end of its first connection.
            EXPECT_TRUE(TPWaitUntil([&] { return fake.firstClosedByClient(); }));
            EXPECT_TRUE(TPWaitUntil([&] { return openMarkers() == 0; }, 3.0)) << openMarkers();
            // The fake drops every later connection at once: over a second
            // the back-off (20, 40, 80 ms ... doubling) allows a handful of
            // attempts, not a storm.
            size_t at = fake.accepts();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            size_t during = fake.accepts() - at;
            EXPECT_LE(during, 8u) << "reconnect storm";
            EXPECT_GE(fake.accepts(), 2u) << "the client never came back";
        } else {
            EXPECT_EQ(events.count(TPIPCEventType::Interrupted), 0u);
            EXPECT_FALSE(logged("dropping service peer"));
            EXPECT_EQ(fake.accepts(), 1u);
        }
        client->cancel();
        ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
        drain();
        // Exactly once, also after the cancel.
        EXPECT_EQ(first.calls.load(), 1);
        EXPECT_EQ(second.calls.load(), 1);
        fake.stop();
        EXPECT_TRUE(TPWaitUntil([&] { return openMarkers() == 0; }, 3.0)) << openMarkers();
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }
}

// A reply that comes after its synchronous call timed out is dropped
// silently (the caller asked, so it is no protocol error), and the
// connection goes on serving.
TEST_F(TPIPCHostilePeerTest, LateReplyAfterTheTimeOutIsIgnoredAndTheConnectionLives) {
    std::atomic<bool> timedOut{false};
    const std::string name = std::string(kService) + ".late";
    ScriptedService fake(name, 1, [&](int fd, const std::vector<uint64_t>& ids) {
        TPWaitUntil([&] { return timedOut.load(); });
        sendRaw(fd, frame(kTrueEntry, 0, kTPIPCFrameFlagIsReply, ids[0], 50), 0);
        // The next request is answered in time.
        uint64_t next = readRequest(fd);
        sendRaw(fd, frame(kTrueEntry, 0, kTPIPCFrameFlagIsReply, next, 51), 0);
    });
    fake.setWatchFirst(false);
    ASSERT_TRUE(fake.ok());
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(name, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    auto request = TPDictionary::create();
    request->set("k", TPBoolean::create(true));
    TPErrorRef error;
    EXPECT_FALSE(client->sendWithReplySync(request, 0.2, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorTimedOut);
    timedOut = true;
    error.reset();
    auto reply = client->sendWithReplySync(request, 20.0, &error);
    ASSERT_TRUE(reply) << (error ? error->description() : "");
    EXPECT_TRUE(reply->getAs<TPBoolean>("k"));
    EXPECT_EQ(events.count(TPIPCEventType::Interrupted), 0u);
    EXPECT_FALSE(logged("dropping service peer"));
    EXPECT_EQ(fake.accepts(), 1u);
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
}

// A service that takes the connection but never reads: the kernel buffers
// fill, then the client's own queue up to its bound; beyond that sends fail
// at once with kTPIPCErrorQueueFull (nothing blocks), and once the service
// reads, everything queued arrives complete and in order.
TEST_F(TPIPCHostilePeerTest, ServiceThatNeverReadsFillsTheBoundNotTheClient) {
    const std::string name = std::string(kService) + ".deaf";
    std::atomic<bool> startReading{false};
    std::atomic<int64_t> received{0};
    std::atomic<bool> inOrder{true};
    ScriptedService fake(name, 0, [&](int fd, const std::vector<uint64_t>&) {
        TPWaitUntil([&] { return startReading.load(); }, 60.0);
        for (int64_t expected = 0;; ++expected) {
            TPIPCFrameHeader h{};
            if (!readExactly(fd, &h, sizeof h, 5.0)) return;
            std::vector<uint8_t> body(h.bodyLength);
            if (!readExactly(fd, body.data(), body.size(), 5.0)) return;
            TPDictionaryRef message;
            if (TPIPCDecodeBody(body.data(), body.size(), {}, message) != TPIPCFrameError::None) return;
            auto i = message->getAs<TPNumber>("i");
            if (!i || i->int64Value() != expected) inOrder = false;
            received = expected + 1;
        }
    });
    fake.setWatchFirst(false);
    ASSERT_TRUE(fake.ok());
    TPIPCEventRecorder events;
    auto client = TPIPCConnection::createClient(name, true, queue_);
    client->setEventHandler(events.handler());
    client->resume();
    ASSERT_TRUE(TPWaitUntil([&] { return fake.accepts() == 1; }));
    auto numbered = [](int64_t i) {
        auto m = TPDictionary::create();
        m->set("i", TPNumber::createInt64(i));
        m->set("b", TPData::create(std::vector<uint8_t>(1024, 7)));
        return m;
    };
    int64_t sent = 0;
    TPErrorRef error;
    while (client->send(numbered(sent), &error)) ++sent;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorQueueFull);
    EXPECT_GE(sent, static_cast<int64_t>(kTPIPCMaxHeldMessages));
    // Calls fail at once too, each exactly once.
    CallRecord call;
    EXPECT_FALSE(client->sendWithReply(numbered(sent), call.handler()));
    error.reset();
    EXPECT_FALSE(client->sendWithReplySync(numbered(sent), 20.0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kTPIPCErrorQueueFull);
    startReading = true;
    EXPECT_TRUE(TPWaitUntil([&] { return received.load() == sent; })) << received.load() << " of " << sent;
    EXPECT_TRUE(inOrder.load());
    // Room again.
    EXPECT_TRUE(client->send(numbered(sent)));
    EXPECT_TRUE(TPWaitUntil([&] { return received.load() == sent + 1; }));
    drain();
    EXPECT_EQ(call.calls.load(), 1);
    EXPECT_EQ(call.code.load(), kTPIPCErrorQueueFull);
    EXPECT_EQ(events.count(TPIPCEventType::Interrupted), 0u);
    client->cancel();
    ASSERT_TRUE(events.waitFor(TPIPCEventType::Invalidated));
}

// The service side of the same: a client that does not read lets the
// service's queue to it fill, yet a request it sends then is still
// answered (a reply has room beyond the bound), behind everything queued.
TEST_F(TPIPCHostilePeerTest, ServiceAnswersAClientThatStoppedReadingOnceItReads) {
    TPIPCTestService service(kService, queue_);
    service.answer = [](const TPDictionaryRef&) {
        auto r = TPDictionary::create();
        r->set("answer", TPNumber::createInt64(42));
        return r;
    };
    ASSERT_TRUE(service.start());
    int fd = rawConnect(TPIPCServicePath(kService, true));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(service.waitForPeers(1));
    auto peer = service.peers()[0];
    auto blob = TPDictionary::create();
    blob->set("b", TPData::create(std::vector<uint8_t>(1024, 7)));
    size_t queued = 0;
    while (peer->send(blob)) ++queued;
    ASSERT_GE(queued, kTPIPCMaxHeldMessages);
    // A request; its reply joins the full queue.
    ASSERT_TRUE(sendRaw(fd, frame(kTrueEntry, 0, kTPIPCFrameFlagExpectsReply, 0, 1), 0));
    ASSERT_TRUE(service.recorder.waitFor(TPIPCEventType::Message));
    drain();
    size_t before = 0;
    bool answered = false;
    for (;;) {
        TPIPCFrameHeader h{};
        if (!readExactly(fd, &h, sizeof h)) break;
        std::vector<uint8_t> body(h.bodyLength);
        if (!readExactly(fd, body.data(), body.size())) break;
        if (h.flags & kTPIPCFrameFlagIsReply) {
            EXPECT_EQ(h.replyTo, 1u);
            TPDictionaryRef reply;
            ASSERT_EQ(TPIPCDecodeBody(body.data(), body.size(), {}, reply), TPIPCFrameError::None);
            EXPECT_EQ(reply->getAs<TPNumber>("answer")->int64Value(), 42);
            answered = true;
            break;
        }
        ++before;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(before, queued);
    EXPECT_EQ(service.recorder.count(TPIPCEventType::Invalidated), 0u);
    close(fd);
}

// A service is not offered from a directory others may write to without the
// sticky bit: clients would refuse it, and anyone could swap the socket for a
// symlink before its mode is set.
TEST_F(TPIPCHostilePeerTest, ServiceIsNotOfferedFromAnUnsafeDirectory) {
    const std::string dir = TPIPCRuntimeDirectory(true);
    ASSERT_TRUE(TPIPCEnsureDirectory(dir, 0755));
    const struct {
        mode_t mode;
        bool offered;
    } rows[] = {{0777, false}, {01777, true}, {0755, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
        TPErrorRef error;
        auto listener = TPIPCListener::create(
            kService, true, queue_, [](const TPIPCConnectionRef&) {}, &error);
        EXPECT_EQ(listener != nullptr, row.offered);
        if (!row.offered) {
            EXPECT_TRUE(waitLogged("world-writable without the sticky bit"));
            struct stat st;
            EXPECT_NE(lstat(TPIPCServicePath(kService, true).c_str(), &st), 0) << "a socket was left behind";
        }
        if (listener) listener->cancel();
    }
    chmod(dir.c_str(), 0755);
}

}  // namespace
