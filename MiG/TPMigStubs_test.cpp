/*
 * Runs the request stubs against real local services in the same process and checks both sides of
 * the message format. One set of tests builds replies byte by byte, mostly through a service whose
 * answer is scripted, and checks how the stubs judge them. Another set uses a service made from
 * the request decoder and reply encoder, which records each request and answers with values
 * derived from its arguments. The layout and decoder tests work on encoded messages directly, with
 * no service. The last tests cover restart, many callers at once and interrupted system calls.
 */
#include "MiG/TPMigStubs.h"

#include <cstring>
#include <mutex>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include "MiG/TPMigServer.h"
#include "MiG/TPMigServicePort.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortServer.h"
#include "Testing/TPPortTestSupport.h"
#include "Testing/TPSystemFunctionsTestSupport.h"

namespace {

// --- Building raw replies for the fault server ---

template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
    // The old size is kept as an offset, not a pointer, because resize may move the buffer. The
    // copy takes the raw object bytes, so T must be trivially copyable, and memcpy allows a value
    // to land at any alignment.
    size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// A reply whose header claims `size` (0: the real size).
TPPortMessage rawReply(int32_t id, uint32_t bits, const std::vector<uint8_t>& body, uint32_t size = 0) {
    TPPortMessage m;
    // The size field goes in as 0 and is patched below, once the body's length is known.
    append(m.bytes, TPPortHeader{bits, 0, 0, 0, 0, id});
    m.bytes.insert(m.bytes.end(), body.begin(), body.end());
    uint32_t claimed = size ? size : static_cast<uint32_t>(m.bytes.size());
    // The size is the second 32-bit field of the header, hence offset 4. Only the claim changes:
    // with two words after the NDR record the message is 24 + 8 + 8 = 40 bytes, whatever `size`
    // says, which is how a test makes the header and the real length disagree.
    std::memcpy(m.bytes.data() + 4, &claimed, 4);
    return m;
}
// In a reply the first word is the RetCode and the next, if there is one, the returned value. So
// {0, 1} is success with value 1, and {7} is a short error reply that carries no value.
std::vector<uint8_t> ndrAnd(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> b;
    append(b, kTPMigNDRRecord);
    for (int32_t w : words) append(b, w);
    return b;
}
// The claimed offset and count are independent of `bytes`, the string data really appended, so a
// test can make them contradict each other.
std::vector<uint8_t> stringBody(uint32_t offset, uint32_t count, size_t bytes) {
    std::vector<uint8_t> b = ndrAnd({0});
    append(b, offset);
    append(b, count);
    b.resize(b.size() + bytes, 'z');
    // The guard matters for an empty string: with no data appended, the last byte of the body
    // belongs to the count field and must not be overwritten.
    if (bytes) b.back() = 0;
    return b;
}
// `descriptorSize`, `count` and the length of `region` are three separate statements of the same
// length. A valid reply has them equal; the tests change one at a time. A null `region` leaves the
// message without any attached region, although the descriptor still announces one.
TPPortMessage oolReply(int32_t id, uint32_t bits, uint32_t descriptors, uint8_t type, uint32_t descriptorSize,
                       uint32_t count, const std::string* region) {
    std::vector<uint8_t> b;
    append(b, TPMigBody{descriptors});
    append(b, TPMigOOLDescriptor{0, 0, kTPMigVirtualCopy, 0, type, descriptorSize});
    append(b, kTPMigNDRRecord);
    append(b, int32_t{0});
    append(b, count);
    TPPortMessage m = rawReply(id, bits, b);
    if (region) m.regions.push_back(TPPortRegion::create(region->data(), region->size()));
    return m;
}

constexpr uint32_t kReply = kTPMigReplyBits;
constexpr uint32_t kComplexReply = kTPMigReplyBits | kTPPortBitsComplex;

class TPMigTest : public TPSystemFunctionsTestFixture {};

// A service whose handler a test scripts.
struct FaultServer {
    // Guards `respond`, which the test thread replaces between calls while the server's handler
    // reads it.
    std::mutex mutex;
    std::function<TPPortMessage(int32_t requestId)> respond;  // null message bytes: no reply
    // Declared last so that it is destroyed first, while the mutex and the script its handler
    // reaches through `this` still exist.
    std::unique_ptr<TPPortServer> server;

    explicit FaultServer(const char* name = kTPMigSynchronousServiceName) {
        server = TPPortServer::create(name, true, nullptr, [this](TPPortReceived& r) {
            // The script is copied under the lock and run after the lock is released, so a slow
            // script does not hold up script(). Until a script is set the copy is empty and the
            // request gets no answer.
            std::function<TPPortMessage(int32_t)> f;
            {
                std::lock_guard<std::mutex> lock(mutex);
                f = respond;
            }
            if (!f) return;
            TPPortMessage reply = f(r.message.header()->id);
            // A message with no bytes stands for silence: the handler returns without calling
            // reply(), and the table below expects the stub to report kTPMigServerDied for that.
            if (!reply.bytes.empty()) r.reply(std::move(reply));
        });
    }
    void script(std::function<TPPortMessage(int32_t)> f) {
        std::lock_guard<std::mutex> lock(mutex);
        respond = std::move(f);
    }
};

// Every reply rule, one row each: the routine called, what the server
// answers, and the stub's result.
TEST_F(TPMigTest, ReplyChecksFollowTheRules) {
    // All rows share one server and one port, so each row also shows that the port still works
    // after the failure before it. The calls run one after another, and the script is replaced
    // before each call.
    FaultServer fault;
    ASSERT_TRUE(fault.server);
    auto port = TPGetSynchronousServicePort();
    ASSERT_TRUE(port);
    // The row lambdas capture these strings by reference, so both must outlive the loop. They give
    // regions of 8 and 4 bytes for descriptors that claim 8.
    const std::string eight = "12345678";
    const std::string four = "1234";
    struct Row {
        const char* name;
        int32_t routine;  // an Int32 (enabled), CString (time zone), OutOfLine (apps) or RetCode (ping) routine
        std::function<TPPortMessage(int32_t)> respond;
        int expected;
    };
    const int32_t E = kTPRpcGetLocationServicesEnabled, T = kTPRpcTimeZoneAtLocation, A = kTPRpcGetAppsUsingLocation,
                  P = kTPRpcPingDaemon;
    // The request id plus 100 is the only reply id accepted, so 99 and 101 test both neighbours. A
    // correct int32 reply is 40 bytes: claiming 20 falls below the 24-byte header and claiming 44
    // exceeds what arrived. A non-zero RetCode is returned as it is, with or without the value
    // after it, while a RetCode of 0 without the value is a type error. For strings, a count of
    // 1025 comes with 1028 data bytes, the next multiple of four, so that the count itself is what
    // breaks the limit.
    std::vector<Row> rows = {
        {"full int32 reply", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0, 1})); }, 0},
        {"another routine's id", E,
         [](int32_t) { return rawReply(kTPRpcGetPrivateMode + 100, kReply, ndrAnd({0, 1})); }, kTPMigReplyMismatch},
        {"id = request id", E, [](int32_t id) { return rawReply(id, kReply, ndrAnd({0, 1})); }, kTPMigReplyMismatch},
        {"id = request + 99", E, [](int32_t id) { return rawReply(id + 99, kReply, ndrAnd({0, 1})); },
         kTPMigReplyMismatch},
        {"id = request + 101", E, [](int32_t id) { return rawReply(id + 101, kReply, ndrAnd({0, 1})); },
         kTPMigReplyMismatch},
        {"no reply", E, [](int32_t) { return TPPortMessage{}; }, kTPMigServerDied},
        {"short reply, RetCode 0", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0})); },
         kTPMigTypeError},
        {"short reply, RetCode 7", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({7})); }, 7},
        {"full reply, RetCode 9", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({9, 1})); }, 9},
        {"size below a header", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0, 1}), 20); },
         kTPMigTypeError},
        {"size beyond bytes received", E,
         [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0, 1}), 44); }, kTPMigTypeError},
        {"bare header", E, [](int32_t id) { return rawReply(id + 100, kReply, {}); }, kTPMigTypeError},
        {"longer than the shape", E, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0, 1, 2})); },
         kTPMigTypeError},
        {"complex int32 reply", E, [](int32_t id) { return rawReply(id + 100, kComplexReply, ndrAnd({0, 1})); },
         kTPMigTypeError},
        {"int32 reply with a region", E,
         [&](int32_t id) {
             // The bytes are those of a valid reply and the complex bit is clear, so the attached
             // region is the only thing wrong.
             TPPortMessage m = rawReply(id + 100, kReply, ndrAnd({0, 1}));
             m.regions.push_back(TPPortRegion::create(four.data(), four.size()));
             return m;
         },
         kTPMigTypeError},
        {"reply over the receive buffer", E,
         [](int32_t id) { return rawReply(id + 100, kReply, std::vector<uint8_t>(2000)); }, kTPPortRcvTooLarge},
        {"string count 1024", T, [](int32_t id) { return rawReply(id + 100, kReply, stringBody(0, 1024, 1024)); },
         0},
        {"string count 1025", T, [](int32_t id) { return rawReply(id + 100, kReply, stringBody(0, 1025, 1028)); },
         kTPMigTypeError},
        {"string offset + count overflows", T,
         [](int32_t id) { return rawReply(id + 100, kReply, stringBody(0xFFFFFFFFu, 8, 8)); }, kTPMigTypeError},
        {"string count beyond the size", T,
         [](int32_t id) { return rawReply(id + 100, kReply, stringBody(0, 16, 8)); }, kTPMigTypeError},
        {"string count 0", T, [](int32_t id) { return rawReply(id + 100, kReply, stringBody(0, 0, 0)); }, 0},
        {"out-of-line reply", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 1, kTPMigOOLDescriptorType, 8, 8, &eight); },
         0},
        {"out-of-line count beyond the region", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 1, kTPMigOOLDescriptorType, 8, 8, &four); },
         kTPMigTypeError},
        {"out-of-line count unlike the descriptor", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 1, kTPMigOOLDescriptorType, 4, 8, &eight); },
         kTPMigTypeError},
        {"wrong descriptor type", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 1, 2, 8, 8, &eight); }, kTPMigTypeError},
        {"two descriptors claimed", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 2, kTPMigOOLDescriptorType, 8, 8, &eight); },
         kTPMigTypeError},
        {"no region attached", A,
         [&](int32_t id) { return oolReply(id + 100, kComplexReply, 1, kTPMigOOLDescriptorType, 8, 8, nullptr); },
         kTPMigTypeError},
        {"out-of-line reply not complex", A,
         [&](int32_t id) { return oolReply(id + 100, kReply, 1, kTPMigOOLDescriptorType, 8, 8, &eight); },
         kTPMigTypeError},
        {"out-of-line short error", A, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({5})); }, 5},
        {"ret-code reply", P, [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0})); }, 0},
        {"ret-code reply with extra bytes", P,
         [](int32_t id) { return rawReply(id + 100, kReply, ndrAnd({0, 0})); }, kTPMigTypeError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fault.script(row.respond);
        int rc;
        // The outputs start with recognisable values, so the checks below can tell an output that
        // was written from one left alone.
        int32_t value = -1;
        std::string zone = "untouched";
        std::vector<uint8_t> data;
        if (row.routine == E) {
            rc = RpcGetLocationServicesEnabled(port, &value);
            // A failed call must leave the caller's value alone: with "full reply, RetCode 9" the
            // message does contain a 1, yet -1 has to remain.
            EXPECT_EQ(value, rc == 0 ? 1 : -1);
        } else if (row.routine == T) {
            rc = RpcTimeZoneAtLocation(port, TPMigLocationRecord{}, &zone);
            // On success the string must be replaced even when the reply's count is 0; on failure
            // it must keep its old content.
            EXPECT_EQ(zone == "untouched", rc != 0);
        } else if (row.routine == A) {
            rc = RpcGetAppsUsingLocation(port, &data);
            EXPECT_EQ(std::string(data.begin(), data.end()), rc == 0 ? eight : std::string());
        } else {
            rc = RpcPingDaemon(port);
        }
        EXPECT_EQ(rc, row.expected);
        if (std::string(row.name) == "string count 1024") {
            // The count of 1024 includes the terminating NUL, so the caller gets 1023 characters.
            EXPECT_EQ(zone.size(), 1023u);
        }
    }
}

TEST_F(TPMigTest, ReplyIdWrapsAt32Bits) {
    // The first two ids overflow when 100 is added. The last two cross or reach zero: -1 gives 99
    // and -100 gives 0.
    const int32_t ids[] = {INT32_MAX - 50, INT32_MAX, -1, -100};
    for (int32_t requestId : ids) {
        SCOPED_TRACE(requestId);
        // The sum is done in unsigned arithmetic, where wrapping is defined; adding 100 to
        // INT32_MAX as a signed value would be undefined behaviour.
        int32_t replyId = static_cast<int32_t>(static_cast<uint32_t>(requestId) + 100u);
        TPMigReplyOutputs out;
        TPPortMessage good = rawReply(replyId, kReply, ndrAnd({0, 42}));
        EXPECT_EQ(TPMigCheckReply(TPMigReply::Int32, requestId, good, out), 0);
        EXPECT_EQ(out.value, 42);
        TPPortMessage off = rawReply(static_cast<int32_t>(static_cast<uint32_t>(replyId) + 1u), kReply,
                                     ndrAnd({0, 42}));
        EXPECT_EQ(TPMigCheckReply(TPMigReply::Int32, requestId, off, out), kTPMigReplyMismatch);
    }
    // 2147483647 + 100 wraps to -2147483549, which is INT32_MIN + 99.
    EXPECT_EQ(TPMigReplyId(INT32_MAX), INT32_MIN + 99);
}

// A service process that takes the request and exits without answering.
TEST_F(TPMigTest, ServiceThatExitsWithoutReplyingGivesServerDied) {
    std::string path = TPIPCServicePath(kTPMigSpiServiceName, true);
    // The directory has to exist before bind, which creates the socket file inside it but no
    // missing parents.
    ASSERT_TRUE(TPIPCEnsureDirectory(TPIPCRuntimeDirectory(true), 0755));
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the fork, so a connection made before the child reaches accept waits
    // in the backlog instead of being refused.
    ASSERT_EQ(listen(listener, 4), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here.
        int c = accept(listener, nullptr, nullptr);
        char buf[4096];
        char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for ancillary data lets the child also take in whatever control message comes with
        // the request.
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        (void)recvmsg(c, &msg, 0);
        // _exit ends the child at once, without running the exit handlers or flushing the stdio
        // buffers it inherited from the test process.
        _exit(0);
    }
    // The parent gives up its copy of the listening socket, so that the child's exit closes the
    // last one. Otherwise the kernel would keep the service's socket open after the service was
    // gone.
    close(listener);
    auto port = TPGetSpiServicePort();
    ASSERT_TRUE(port);
    EXPECT_EQ(RpcPingDaemon(port), kTPMigServerDied);
    int status = 0;
    // Waiting for the child comes before the dead-name check, so that its sockets are certain to
    // be closed by then.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The service is gone now: its right is a dead name, and the cache looks
    // the name up again (nothing there: no right, invalid destination).
    EXPECT_TRUE(port->isDeadName());
    // Closing a bound Unix socket does not remove its file, so the name is removed by hand before
    // the second lookup.
    unlink(path.c_str());
    port.reset();
    auto again = TPGetSpiServicePort();
    EXPECT_FALSE(again);
    EXPECT_EQ(RpcPingDaemon(again), kTPPortSendInvalidDest);
}

// --- Against a service built from the request decoder and reply encoder ---

struct EchoService {
    // Guards `seen`, which handlers append to while the test thread reads it through last().
    std::mutex mutex;
    std::vector<TPMigRequest> seen;
    std::shared_ptr<TPMigServer> mig = std::make_shared<TPMigServer>();
    // As the last member it is destroyed first, before the mutex and the list that the handlers
    // use through `this`.
    std::unique_ptr<TPPortServer> server;

    EchoService(const char* name, std::shared_ptr<TPDispatchQueue> queue, bool privileged = true) {
        // One handler serves each routine in the table, so the answer depends on the kind of the
        // first argument and not on the routine's id.
        for (size_t i = 0; i < kTPMigRoutineCount; ++i) {
            mig->setRoutine(kTPMigRoutines[i].id, [this](const TPMigRequest& r, TPMigReplyOutputs& out) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(r);
                }
                // Answers derived from the arguments, so that a test sees its
                // own request come back.
                const auto& v = r.arguments.values;
                // An int32 argument n comes back as n * 3 + 1, so 4 gives 13. A reply that belongs
                // to another request therefore shows up as a wrong number. Requests whose first
                // argument is of another kind, or that have none, get 1.
                if (!v.empty() && v[0].kind == TPMigArg::Int32) out.value = static_cast<int32_t>(v[0].integer * 3 + 1);
                else out.value = 1;
                if (!v.empty() && v[0].kind == TPMigArg::CString) out.string = "zone:" + v[0].string;
                if (!v.empty() && v[0].kind == TPMigArg::Location) out.string = "Europe/Zurich";
                // Out-of-line bytes are sent back unchanged; a request without them gets the four
                // characters <p/>.
                out.data = r.arguments.outOfLine.empty() ? std::vector<uint8_t>{'<', 'p', '/', '>'}
                                                         : r.arguments.outOfLine;
                // Each byte of the record holds the number of arguments, which a test can check
                // without knowing the record's layout.
                out.location.fill(static_cast<uint8_t>(v.size()));
                return 0;
            });
        }
        server = TPMigServer::listen(name, privileged, std::move(queue), mig);
    }
    TPMigRequest last() {
        // Returns a copy taken under the lock. Before the first request it is a default request
        // whose routine is null, and the polling in the round-trip test relies on that.
        std::lock_guard<std::mutex> lock(mutex);
        return seen.empty() ? TPMigRequest{} : seen.back();
    }
};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(TPMigTest, EveryStubRoundTripsItsArguments) {
    auto queue = TPDispatchQueue::create("tp.mig.test");
    // The services share one queue but register under different names and keep separate lists, so
    // a request sent to the wrong service is missing from the list that is checked.
    EchoService spi(kTPMigSpiServiceName, queue), syn(kTPMigSynchronousServiceName, queue);
    EchoService agent(kTPMigAgentServiceName, queue, false);  // the agent is a per-user service
    ASSERT_TRUE(spi.server && syn.server && agent.server);
    auto S = TPGetSpiServicePort(), Y = TPGetSynchronousServicePort(), G = TPLookUpAgentPort();
    ASSERT_TRUE(S && Y && G);

    // Each wait loop gives up after 200 * 5 ms, about one second, and the checks then report what
    // was last seen. The wait ends on the routine's id alone; the arguments are compared once,
    // afterwards. An ASSERT in here returns from the lambda only, so the rest of the test still
    // runs.
    auto expectLast = [](EchoService& s, int32_t id, std::vector<TPMigValue> values, std::string ool = {}) {
        // One-way requests may still be on their way.
        for (int i = 0; i < 200 && s.last().routine == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < 200 && s.last().routine && s.last().routine->id != id; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TPMigRequest r = s.last();
        ASSERT_TRUE(r.routine);
        EXPECT_EQ(r.routine->id, id);
        ASSERT_EQ(r.arguments.values.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.arguments.values[i].kind, values[i].kind);
            EXPECT_EQ(r.arguments.values[i].integer, values[i].integer);
            EXPECT_EQ(r.arguments.values[i].string, values[i].string);
            EXPECT_EQ(r.arguments.values[i].location, values[i].location);
        }
        EXPECT_EQ(str(r.arguments.outOfLine), ool);
        // Client and service run in the same process, so the peer's user id must be our own.
        EXPECT_EQ(r.peer.uid, getuid());
    };
    using V = TPMigValue;
    int32_t value = -1;
    std::vector<uint8_t> data;
    std::string zone;

    // The null string must arrive as an empty one; the expected values below show "" in its place.
    EXPECT_EQ(RpcSetLocationAuthorization(S, "com.example.app", nullptr, 0x7f), 0);
    expectLast(spi, kTPRpcSetLocationAuthorization, {V::cString("com.example.app"), V::cString(""), V::int32(0x7f)});
    EXPECT_EQ(RpcGetAppsUsingLocation(Y, &data), 0);
    EXPECT_EQ(str(data), "<p/>");
    EXPECT_EQ(RpcGetTechnologiesInUse(Y, &data), 0);
    expectLast(syn, kTPRpcGetTechnologiesInUse, {});
    EXPECT_EQ(RpcSetPrivateMode(S, 3), 0);
    expectLast(spi, kTPRpcSetPrivateMode, {V::int32(3)});
    EXPECT_EQ(RpcGetPrivateMode(Y, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(RpcPingDaemon(S), 0);
    expectLast(spi, kTPRpcPingDaemon, {});
    EXPECT_EQ(RpcIsLocationServicesCapable(Y, &value), 0);
    EXPECT_EQ(RpcSetLocationServicesEnabled(Y, true), 0);
    expectLast(syn, kTPRpcSetLocationServicesEnabled, {V::int32(1)});
    EXPECT_EQ(RpcGetLocationServicesEnabled(Y, &value), 0);
    EXPECT_EQ(RpcSetGestureServiceEnabled(Y, false), 0);
    expectLast(syn, kTPRpcSetGestureServiceEnabled, {V::int32(0)});
    EXPECT_EQ(RpcGetGestureServiceEnabled(Y, &value), 0);
    EXPECT_EQ(RpcGetAuthorizationStatus(Y, "id", "/path", &value), 0);
    expectLast(syn, kTPRpcGetAuthorizationStatus, {V::cString("id"), V::cString("/path")});
    // The value sets both the highest and the lowest bit, so losing either half of the 64 bits, or
    // a sign extension from 32 bits, would change it.
    EXPECT_EQ(RpcGetAuthorizationStatusForService(Y, "id", "", 0x8000000000000001ull, &value), 0);
    expectLast(syn, kTPRpcGetAuthorizationStatusForService,
               {V::cString("id"), V::cString(""), V::int64(static_cast<int64_t>(0x8000000000000001ull))});
    EXPECT_EQ(RpcPerformMigration(Y), 0);
    expectLast(syn, kTPRpcPerformMigration, {});
    EXPECT_EQ(RpcShutdownDaemon(S), 0);
    expectLast(spi, kTPRpcShutdownDaemon, {});
    EXPECT_EQ(RpcDisplayStatistics(S), 0);
    expectLast(spi, kTPRpcDisplayStatistics, {});
    EXPECT_EQ(RpcDumpLogs(S, "why"), 0);
    expectLast(spi, kTPRpcDumpLogs, {V::cString("why")});
    EXPECT_EQ(RpcCopyLastLog(S), 0);
    expectLast(spi, kTPRpcCopyLastLog, {});
    EXPECT_EQ(RpcCopyMonitoredRegions(Y, "a", "b", &data), 0);
    expectLast(syn, kTPRpcCopyMonitoredRegions, {V::cString("a"), V::cString("b")});
    TPMigLocationRecord record{};
    EXPECT_EQ(RpcGetLocation(Y, "a", "b", true, 0, &record), 0);
    expectLast(syn, kTPRpcGetLocation, {V::cString("a"), V::cString("b"), V::int32(1), V::int32(0)});
    EXPECT_EQ(record[0], 4);  // the echo fills the record with the argument count
    std::vector<uint8_t> plist = {'b', 'p', 'l', 'i', 's', 't'};
    EXPECT_EQ(RpcSetLocationDefault(Y, plist, "Key"), 0);
    // The byte count is an argument of its own, in the position the routine's table gives it, here
    // after the key. Its integer must equal the buffer's length: "bplist" is 6 bytes.
    TPMigValue count = V::outOfLineCount();
    count.integer = 6;
    expectLast(syn, kTPRpcSetLocationDefault, {V::cString("Key"), count}, "bplist");
    EXPECT_EQ(RpcGetLocationDefault(Y, "Key", &data), 0);
    expectLast(syn, kTPRpcGetLocationDefault, {V::cString("Key")});
    EXPECT_EQ(RpcSetAutopauseState(Y, plist), 0);
    expectLast(syn, kTPRpcSetAutopauseState, {count}, "bplist");
    EXPECT_EQ(RpcGetStatusBarIconState(Y, &value), 0);
    EXPECT_EQ(RpcSetStatusBarIconEnabled(Y, 4, true), 0);
    expectLast(syn, kTPRpcSetStatusBarIconEnabled, {V::int32(4), V::int32(1)});
    EXPECT_EQ(RpcGetStatusBarIconEnabled(Y, 4, &value), 0);
    // 4 * 3 + 1 = 13, so the reply was computed from the entity argument, which comes first.
    EXPECT_EQ(value, 13);
    std::vector<uint8_t> segments(4000, 0xAB);
    EXPECT_EQ(RpcSetMapMatchingRouteHint(Y, segments), 0);
    TPMigValue segCount = V::outOfLineCount();
    segCount.integer = 4000;
    expectLast(syn, kTPRpcSetMapMatchingRouteHint, {segCount}, str(segments));
    // An empty buffer is a valid argument: the request still carries the count, with the value 0,
    // and no data.
    EXPECT_EQ(RpcSetMapMatchingRouteHint(Y, {}), 0);
    expectLast(syn, kTPRpcSetMapMatchingRouteHint, {V::outOfLineCount()}, "");
    record.fill(0x5A);
    EXPECT_EQ(RpcTimeZoneAtLocation(S, record, &zone), 0);
    expectLast(spi, kTPRpcTimeZoneAtLocation, {V::record(record)});
    EXPECT_EQ(zone, "Europe/Zurich");
    EXPECT_EQ(RpcStartStopAdvertisingBeacon(Y, plist, -1, &value), 0);
    expectLast(syn, kTPRpcStartStopAdvertisingBeacon, {count, V::int32(-1)}, "bplist");

    EXPECT_EQ(proxy_LaunchTPAgent(G, "UUID-1", 2, "/usr/bin/app"), 0);
    expectLast(agent, kTPAgentLaunchTPAgent, {V::cString("UUID-1"), V::int32(2), V::cString("/usr/bin/app")});
    EXPECT_EQ(proxy_Register(G, "UUID-2"), 0);
    expectLast(agent, kTPAgentRegister, {V::cString("UUID-2")});
    EXPECT_EQ(proxy_WaitForRegistration(G), 0);
    expectLast(agent, kTPAgentWaitForRegistration, {});

    // A null port is reported as a result code, by a routine with a reply and by one without
    // alike.
    EXPECT_EQ(RpcPingDaemon(nullptr), kTPPortSendInvalidDest);
    EXPECT_EQ(RpcShutdownDaemon(nullptr), kTPPortSendInvalidDest);
}

// The fixed layouts: total size and bits of a request per routine shape.
TEST_F(TPMigTest, RequestLayouts) {
    using V = TPMigValue;
    // A simple request starts with a 24-byte header and an 8-byte NDR record. A string adds its
    // offset, its count and its bytes with the NUL, padded to four: "abc" takes 8 + 4 = 12 and
    // "abcd" takes 8 + 8 = 16. An out-of-line request puts a 4-byte descriptor count and a 16-byte
    // descriptor before the NDR record, and its data travels in a region, so the length of the
    // data does not affect the size.
    struct Row {
        int32_t id;
        std::vector<TPMigValue> values;
        size_t outOfLine;
        size_t size;
        uint32_t bits;
    } rows[] = {
        {kTPRpcPingDaemon, {}, 0, 24, 0x1513},
        {kTPRpcShutdownDaemon, {}, 0, 24, 19},
        {kTPRpcSetPrivateMode, {V::int32(1)}, 0, 36, 19},
        {kTPRpcSetLocationServicesEnabled, {V::int32(1)}, 0, 36, 0x1513},
        {kTPRpcGetAuthorizationStatus, {V::cString("abc"), V::cString("")}, 0, 24 + 8 + 12 + 12, 0x1513},
        {kTPRpcGetAuthorizationStatusForService, {V::cString("abcd"), V::cString(""), V::int64(1)}, 0,
         24 + 8 + 16 + 12 + 8, 0x1513},
        {kTPRpcTimeZoneAtLocation, {V::record({})}, 0, 176, 0x1513},
        {kTPRpcSetMapMatchingRouteHint, {V::outOfLineCount()}, 8, 24 + 4 + 16 + 8 + 4, 0x80001513},
        {kTPRpcStartStopAdvertisingBeacon, {V::outOfLineCount(), V::int32(-1)}, 3, 60, 0x80001513},
        {kTPAgentRegister, {V::cString(std::string(2000, 'x').c_str())}, 0, 24 + 8 + 8 + 1024, 0x1513},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        TPMigArguments a;
        a.values = row.values;
        a.outOfLine.assign(row.outOfLine, 7);
        TPPortMessage m;
        ASSERT_EQ(TPMigEncodeRequest(*TPMigFindRoutine(row.id), a, m), 0);
        // An ASSERT, because the checks below read the message at fixed offsets and need the bytes
        // to be there.
        ASSERT_EQ(m.bytes.size(), row.size);
        EXPECT_EQ(m.header()->size, row.size);
        EXPECT_EQ(m.header()->bits, row.bits);
        EXPECT_EQ(m.header()->id, row.id);
        // The || binds before the ?:, so one region is expected if the row has out-of-line data or
        // the complex bit, and none otherwise.
        EXPECT_EQ(m.regions.size(), row.outOfLine || (row.bits & kTPPortBitsComplex) ? 1u : 0u);
        if (row.id == kTPAgentRegister) {
            // A 2000-byte string travels with count 1024 and a NUL last.
            uint32_t count;
            // The string's offset field is at 32, right after the header and the NDR record. Its
            // count is at 36 and its characters start at 40.
            std::memcpy(&count, m.bytes.data() + 36, 4);
            EXPECT_EQ(count, 1024u);
            EXPECT_EQ(m.bytes[40 + 1022], 'x');
            EXPECT_EQ(m.bytes[40 + 1023], 0);
        }
        // Everything the encoder writes, the decoder reads back.
        const TPMigRoutine* routine;
        TPMigArguments back;
        EXPECT_EQ(TPMigDecodeRequest(m, routine, back), 0);
    }
    // Arguments that do not match the table are refused before sending.
    TPMigArguments wrong;
    // One value is the right number for this routine, but it is a string where the table has an
    // int32, so the kind is what gets refused.
    wrong.values = {V::cString("x")};
    TPPortMessage m;
    EXPECT_EQ(TPMigEncodeRequest(*TPMigFindRoutine(kTPRpcSetPrivateMode), wrong, m), kTPMigBadArguments);
}

// The server-side decoder refuses every malformed request.
TEST_F(TPMigTest, RequestDecoderRefusesMalformedRequests) {
    // Each case starts from a valid encoded message and then damages it, so the damage is the only
    // reason for the decoder to refuse.
    auto encode = [](int32_t id, std::vector<TPMigValue> values, size_t ool = 0) {
        TPMigArguments a;
        a.values = std::move(values);
        a.outOfLine.assign(ool, 1);
        TPPortMessage m;
        EXPECT_EQ(TPMigEncodeRequest(*TPMigFindRoutine(id), a, m), 0);
        return m;
    };
    auto set32 = [](TPPortMessage& m, size_t at, uint32_t v) { std::memcpy(m.bytes.data() + at, &v, 4); };
    // Keeps the header's size field in step with the new length. Otherwise the decoder could
    // refuse the message for the size mismatch, and the case would not reach the check it is meant
    // for.
    auto resize = [&](TPPortMessage& m, size_t n) {
        m.bytes.resize(n);
        set32(m, 4, static_cast<uint32_t>(n));
    };
    using V = TPMigValue;
    const int32_t STR = kTPRpcGetLocationDefault, OOL = kTPRpcSetAutopauseState, I = kTPRpcSetPrivateMode;
    // Offsets patched below: bits at 0, size at 4 and id at 20. In a simple request the arguments
    // start at 32, so a string has its offset at 32, count at 36 and text at 40. In an out-of-line
    // request the descriptor count is at 24, the descriptor at 28 with its type at +11 and its
    // size at +12, and the byte count at 52. A one-int32 request is 36 bytes: cutting it to 32
    // removes the argument, and growing it to 40 adds four stray bytes.
    struct Row {
        const char* name;
        std::function<TPPortMessage()> make;
        int expected;
    } rows[] = {
        {"valid string", [&] { return encode(STR, {V::cString("key")}); }, 0},
        {"unknown id",
         [&] {
             auto m = encode(I, {V::int32(1)});
             set32(m, 20, 1846873);
             return m;
         },
         kTPMigBadId},
        {"size field unlike the bytes",
         [&] {
             auto m = encode(I, {V::int32(1)});
             // The message really has 36 bytes.
             set32(m, 4, 40);
             return m;
         },
         kTPMigBadArguments},
        {"argument missing", [&] { auto m = encode(I, {V::int32(1)}); resize(m, 32); return m; },
         kTPMigBadArguments},
        {"trailing bytes", [&] { auto m = encode(I, {V::int32(1)}); resize(m, 40); return m; }, kTPMigBadArguments},
        {"string without NUL",
         [&] {
             auto m = encode(STR, {V::cString("key")});
             // "key" fills bytes 40 to 42, so byte 43 is its NUL; the count still says 4.
             m.bytes[40 + 3] = 'y';
             return m;
         },
         kTPMigBadArguments},
        {"string count 0", [&] { auto m = encode(STR, {V::cString("key")}); set32(m, 36, 0); return m; },
         kTPMigBadArguments},
        {"string count 1025",
         [&] {
             // 1023 characters and the NUL make 1024, the largest count allowed. The count is then
             // raised by one and the message grown to hold 1025 bytes padded to 1028, so the data
             // does fit and only the limit is broken.
             auto m = encode(STR, {V::cString(std::string(1023, 'k').c_str())});
             set32(m, 36, 1025);
             resize(m, 40 + 1028);
             return m;
         },
         kTPMigBadArguments},
        {"string count past the end", [&] { auto m = encode(STR, {V::cString("key")}); set32(m, 36, 64); return m; },
         kTPMigBadArguments},
        {"string offset non-zero", [&] { auto m = encode(STR, {V::cString("key")}); set32(m, 32, 0xFFFFFFFF); return m; },
         kTPMigBadArguments},
        {"valid out-of-line", [&] { return encode(OOL, {V::outOfLineCount()}, 16); }, 0},
        {"complex bit missing",
         [&] {
             auto m = encode(OOL, {V::outOfLineCount()}, 16);
             set32(m, 0, 0x1513);
             return m;
         },
         kTPMigBadArguments},
        {"complex bit on a simple routine",
         [&] {
             auto m = encode(I, {V::int32(1)});
             set32(m, 0, 19 | kTPPortBitsComplex);
             return m;
         },
         kTPMigBadArguments},
        {"two descriptors claimed", [&] { auto m = encode(OOL, {V::outOfLineCount()}, 16); set32(m, 24, 2); return m; },
         kTPMigBadArguments},
        {"wrong descriptor type", [&] { auto m = encode(OOL, {V::outOfLineCount()}, 16); m.bytes[28 + 11] = 2; return m; },
         kTPMigBadArguments},
        {"count unlike the descriptor",
         [&] { auto m = encode(OOL, {V::outOfLineCount()}, 16); set32(m, 52, 8); return m; }, kTPMigBadArguments},
        {"count beyond the region",
         [&] {
             auto m = encode(OOL, {V::outOfLineCount()}, 16);
             // Count and descriptor are both raised to 32 so that they still agree with each
             // other; what remains wrong is that the region holds 16 bytes.
             set32(m, 52, 32);
             set32(m, 28 + 12, 32);
             return m;
         },
         kTPMigBadArguments},
        {"region missing", [&] { auto m = encode(OOL, {V::outOfLineCount()}, 16); m.regions.clear(); return m; },
         kTPMigBadArguments},
        {"region where none belongs",
         [&] {
             auto m = encode(I, {V::int32(1)});
             m.regions.push_back(TPPortRegion::create("x", 1));
             return m;
         },
         kTPMigBadArguments},
        {"shorter than a header", [&] { auto m = encode(I, {V::int32(1)}); m.bytes.resize(20); return m; },
         kTPMigBadArguments},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPPortMessage m = row.make();
        const TPMigRoutine* routine = nullptr;
        TPMigArguments a;
        EXPECT_EQ(TPMigDecodeRequest(m, routine, a), row.expected);
    }
}

// A refused request is answered with the refusal, and the service carries on.
TEST_F(TPMigTest, ServerAnswersRefusalsAndUnknownIds) {
    auto queue = TPDispatchQueue::create("tp.mig.refusal");
    // Only the ping routine gets a handler, so other ids in the table have nothing to run on this
    // service.
    auto mig = std::make_shared<TPMigServer>();
    mig->setRoutine(kTPRpcPingDaemon, [](const TPMigRequest&, TPMigReplyOutputs&) { return 0; });
    auto server = TPMigServer::listen(kTPMigSpiServiceName, true, queue, mig);
    ASSERT_TRUE(server);
    auto port = TPGetSpiServicePort();
    ASSERT_TRUE(port);
    EXPECT_EQ(RpcPingDaemon(port), 0);
    // A routine of the table without a body here.
    EXPECT_EQ(RpcPerformMigration(port), kTPMigBadId);
    // A malformed request straight through the port.
    TPPortMessage bad = rawReply(kTPRpcPingDaemon, kTPMigRequestBits, ndrAnd({1}));
    TPPortMessage reply;
    ASSERT_EQ(port->sendReceive(std::move(bad), reply, kTPMigReplyBufferSize), 0);
    TPMigReplyOutputs out;
    // The refusal arrives as an ordinary reply: it has the matching reply id and its RetCode holds
    // the error.
    EXPECT_EQ(TPMigCheckReply(TPMigReply::RetCode, kTPRpcPingDaemon, reply, out), kTPMigBadArguments);
    EXPECT_EQ(RpcPingDaemon(port), 0);
}

TEST_F(TPMigTest, RestartedServiceIsLookedUpAgain) {
    auto queue = TPDispatchQueue::create("tp.mig.restart");
    auto first = std::make_unique<EchoService>(kTPMigSynchronousServiceName, queue);
    ASSERT_TRUE(first->server);
    int32_t value = 0;
    // 2 * 3 + 1 = 7, which shows that the first service is the one answering.
    EXPECT_EQ(RpcGetStatusBarIconEnabled(TPGetSynchronousServicePort(), 2, &value), 0);
    EXPECT_EQ(value, 7);
    auto before = TPGetSynchronousServicePort();
    EXPECT_EQ(TPGetSynchronousServicePort(), before);  // reused while alive
    // The old service must be gone before the second one registers under the same name.
    first.reset();
    auto second = std::make_unique<EchoService>(kTPMigSynchronousServiceName, queue);
    ASSERT_TRUE(second->server);
    auto after = TPGetSynchronousServicePort();
    ASSERT_TRUE(after);
    // `before` is still held here, so the old port object is still alive and a new one cannot have
    // the same address by chance.
    EXPECT_NE(after, before);
    EXPECT_TRUE(before->isDeadName());
    EXPECT_EQ(RpcGetStatusBarIconEnabled(after, 5, &value), 0);
    EXPECT_EQ(value, 16);
}

TEST_F(TPMigTest, ConcurrentCallersGetTheirOwnReplies) {
    auto queue = TPDispatchQueue::create("tp.mig.concurrent");
    EchoService service(kTPMigSynchronousServiceName, queue);
    ASSERT_TRUE(service.server);
    auto port = TPGetSynchronousServicePort();
    ASSERT_TRUE(port);
    // The 16 threads share a single port, so replies to overlapping requests have to be told apart
    // on it.
    constexpr int kThreads = 16, kCalls = 200;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // With i below 200 and steps of 10000 per thread, no two calls use the same
                // entity. A reply delivered to the wrong caller therefore has a value that does
                // not match.
                int32_t entity = t * 10000 + i, value = 0;
                if (RpcGetStatusBarIconEnabled(port, entity, &value) != 0) ++failed;
                else if (value != entity * 3 + 1) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard<std::mutex> lock(service.mutex);
    // The handler records a request before it returns the value its caller waits for, so once the
    // threads are joined all 16 * 200 = 3200 requests are in the list.
    EXPECT_EQ(service.seen.size(), static_cast<size_t>(kThreads * kCalls));
}

// Signals without SA_RESTART interrupt the blocking calls under a stub; the
// transport retries them, so no call fails and no reply goes astray.
TEST_F(TPMigTest, InterruptedCallsAreRetried) {
    auto queue = TPDispatchQueue::create("tp.mig.eintr");
    EchoService service(kTPMigSynchronousServiceName, queue);
    ASSERT_TRUE(service.server);
    auto port = TPGetSynchronousServicePort();
    ASSERT_TRUE(port);
    struct sigaction action{}, previous{};
    // The handler does nothing but has to be installed: the default action of SIGUSR1 ends the
    // process, and an ignored signal would not interrupt a blocking call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    pthread_t caller = pthread_self();
    // pthread_kill sends the signal to the calling thread, the one blocked inside the stub, about
    // every 100 microseconds.
    std::thread storm([&] {
        while (!done.load()) {
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // Failures are counted and checked after the join. An ASSERT inside the loop would return
    // while `storm` is still joinable, and destroying a joinable std::thread terminates the
    // process.
    int failed = 0, wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        int32_t value = 0;
        if (RpcGetStatusBarIconEnabled(port, i, &value) != 0) ++failed;
        else if (value != i * 3 + 1) ++wrong;
    }
    done.store(true);
    // The sender must have stopped before the old signal action is restored; a signal arriving
    // after that would meet the previous action, which may end the process.
    storm.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
