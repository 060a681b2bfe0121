// tp_restart_soak: the daemon-restart promise of the connection client, held
// against a real terraposd that is killed with SIGKILL over and over.
//
// N connection clients register and keep S cached subscriptions each, whose
// payloads change all the time (also while the daemon is down); load threads
// send watchdog requests with a reply and un-cached one-off messages at about
// R per second; the daemon is killed K times, stays down a random (seeded)
// 0..D ms and is restarted. After each restart the program checks, through the
// daemon's control service, that within one second the daemon's subscriptions
// equal the union of the clients' caches (nothing lost, nothing duplicated,
// no session left over). At the end it checks that every request ended
// exactly once and soon enough, that no handler ran after its client was
// destroyed (a few are destroyed mid-run), and that descriptors and memory
// did not grow.
//
// Connection clients rather than C clients: the cache and its replay live in
// TPConnectionClient, so the program's model of "the client's cache" is
// exactly what it passed to sendMessage(…, cache = true); the C client above
// it adds run-loop delivery on a creating thread, which would need one run
// loop thread per client and say nothing more about the replay.
//
// Threads: the main thread drives the daemon and the checks; `loadThreads`
// send requests; one mutator thread changes subscriptions. Lock order:
// Soak::modelMutex_, then a client's life mutex; the calls mutex is a leaf.
#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Client/TPClientRecords.h"
#include "Protocol/TPClientTypes.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Log/TPSystemLog.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPTestRuntime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegistration = "kTPConnectionMessageRegistration";
constexpr const char* kWatchdog = "kTPConnectionMessageWatchdog";
constexpr const char* kUUID = "kTPConnectionMessageUUID";
constexpr double kConvergeSeconds = 1.0;  // restart to daemon state equal to the caches
constexpr double kCallSeconds = 2.0;      // a call ends this long after the daemon is back at the latest
constexpr long kMaxRssGrowthKiB = 1024;
#ifdef TERRAPOS_SANITIZED
// A sanitizer's shadow memory and histories grow RSS by design: the figure is
// printed, not checked.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// ---- Options ----

struct Options {
    int clients = 20;
    int subscriptions = 5;
    double rate = 1000;
    int kills = 200;
    int downMaxMs = 500;
    uint64_t seed = 0;
    bool seedGiven = false;
    double maxSeconds = 900;
    int destroy = -1;  // clients destroyed mid-run; -1: min(3, clients - 1)
    std::string daemon = TP_TERRAPOSD_PATH;
    bool verbose = false;
};

void usage(FILE* to) {
    fprintf(to,
            "usage: tp_restart_soak [--clients N] [--subscriptions N] [--rate R] [--kills K]\n"
            "                       [--down-max-ms D] [--seed S] [--max-seconds T] [--destroy N]\n"
            "                       [--daemon PATH] [--verbose]\n");
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "tp_restart_soak: %s needs a value\n", a.c_str());
            return false;
        }
        const char* v = argv[++i];
        char* end = nullptr;
        errno = 0;
        auto integer = [&](int& out, long lo, long hi) {
            long n = strtol(v, &end, 10);
            if (errno || *end || n < lo || n > hi) return false;
            out = static_cast<int>(n);
            return true;
        };
        bool ok = true;
        if (a == "--clients") ok = integer(o.clients, 1, 1000);
        else if (a == "--subscriptions") ok = integer(o.subscriptions, 0, 11);
        else if (a == "--kills") ok = integer(o.kills, 0, 1000000);
        else if (a == "--down-max-ms") ok = integer(o.downMaxMs, 0, 60000);
        else if (a == "--destroy") ok = integer(o.destroy, 0, 1000);
        else if (a == "--rate") {
            o.rate = strtod(v, &end);
            ok = !errno && !*end && o.rate >= 0 && o.rate <= 100000;
        } else if (a == "--max-seconds") {
            o.maxSeconds = strtod(v, &end);
            ok = !errno && !*end && o.maxSeconds > 0;
        } else if (a == "--seed") {
            o.seed = strtoull(v, &end, 10);
            ok = !errno && !*end;
            o.seedGiven = true;
        } else if (a == "--daemon") o.daemon = v;
        else {
            fprintf(stderr, "tp_restart_soak: unknown option %s\n", a.c_str());
            return false;
        }
        if (!ok) {
            fprintf(stderr, "tp_restart_soak: bad value for %s: %s\n", a.c_str(), v);
            return false;
        }
    }
    if (o.destroy < 0) o.destroy = std::min(3, o.clients - 1);
    if (o.destroy > o.clients - 1) o.destroy = o.clients - 1;
    return true;
}

// ---- Process figures ----

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Descriptors once the process has settled: closing is asynchronous in
// places (a cancelled connection closes on the I/O thread), so wait up to
// `seconds` for the count to come down to `target`.
int settledDescriptors(int target, double seconds) {
    int n = TPTestOpenDescriptorCount();
    TPWaitUntil([&] { return (n = TPTestOpenDescriptorCount()) <= target; }, seconds);
    return n;
}

// Bytes the allocator has handed out and not got back: tells growth of live
// memory from fragmentation (RSS counts both). Chunks parked in a thread's
// allocation cache count as handed out, so with many threads the figure
// creeps up for a long while as those caches fill, with no live growth; run
// with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 for live memory alone.
long heapInUseKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long settledResidentKiB() {
    malloc_trim(0);
    return residentKiB();
}

// ---- The subscriptions a client may hold ----

// One cached message of the client vocabulary; `payload(g)` differs for
// every generation g, so a stale replay shows as a wrong value.
struct Subscription {
    const char* name;
    TPNameValuePair (*payload)(long generation);
};

TPNameValuePair subscribePayload(long g) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageSubscribeKey", g % 2 == 0);
    return p;
}
TPNameValuePair enabledPayload(long g) {
    TPNameValuePair p;
    p.set("kTPConnectionMessageEnabledKey", static_cast<int>(g));
    return p;
}

const Subscription kSubscriptions[] = {
    {"kTPConnectionMessageLocation",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessageSubscribeKey", true);
         p.set("kTPConnectionMessageDesiredAccuracyKey", static_cast<int>(g));
         p.set("kTPConnectionMessageDistanceFilterKey", 0.5 * static_cast<double>(g));
         p.set("kTPConnectionMessageDynamicAccuracyReductionKey", false);
         return p;
     }},
    {"kTPConnectionMessageHeading",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessageSubscribeKey", true);
         p.set("kTPConnectionMessageHeadingFilterKey", 1.0 + static_cast<double>(g));
         return p;
     }},
    {"kTPConnectionMessageActivityType",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessageActivityTypeKey", static_cast<int>(g));
         return p;
     }},
    {"kTPConnectionMessagePurpose",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessagePurposeKey", "soak purpose " + std::to_string(g));
         return p;
     }},
    {"kTPConnectionMessageAllowsMapCorrection",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessageAllowsMapCorrectionKey", static_cast<int>(g));
         return p;
     }},
    {"kTPConnectionMessagePausesLocationUpdatesAutomatically",
     [](long g) {
         TPNameValuePair p;
         p.set("kTPConnectionMessagePausesLocationUpdatesAutomaticallyKey", static_cast<int>(g));
         return p;
     }},
    {"kTPConnectionMessagePersistentMonitoringEnabled", enabledPayload},
    {"kTPConnectionMessageAllowsLocationPrompts", enabledPayload},
    {"kTPConnectionMessageSignificantLocationChange", subscribePayload},
    {"kTPConnectionMessageVehicleSpeed", subscribePayload},
    {"kTPConnectionMessageVehicleHeading", subscribePayload},
};
constexpr int kSubscriptionCount = static_cast<int>(std::size(kSubscriptions));

// ---- One client ----

// What the handlers of one client share; it outlives the client.
struct ClientFlags {
    std::atomic<bool> destroyed{false};        // set once the destructor has returned
    std::atomic<long> callbacks{0};            // every handler run
    std::atomic<long> callbacksAfterDestroy{0};
    std::atomic<long> interruptions{0};

    void note() {
        ++callbacks;
        if (destroyed.load()) ++callbacksAfterDestroy;
    }
};

struct SoakClient {
    int index = 0;
    std::string bundle;
    std::shared_ptr<TPDispatchQueue> queue;
    std::shared_ptr<ClientFlags> flags = std::make_shared<ClientFlags>();

    // Guarded by `life`: shared while used, unique while destroyed.
    std::shared_mutex life;
    std::unique_ptr<TPConnectionClient> client;

    // Guarded by Soak::modelMutex_: what the client's cache holds (its
    // registration and its subscriptions) and each subscription's generation.
    std::map<std::string, TPNameValuePair> cache;
    std::vector<int> subscriptions;  // indexes into kSubscriptions
    std::vector<long> generations;
    bool alive = true;
};

// ---- Calls ----

// The soak's own bookkeeping must not grow with the run, or it would hide
// (or fake) memory growth: a call is a record only while outstanding; once
// ended it is a bit (to catch a second end) and a few counters.
struct SoakClient;

struct OutstandingCall {
    double start = 0;
    double from = 0;  // start, or the daemon's return when it was down at the start
    const SoakClient* client = nullptr;
};

struct CallFigures {
    long total = 0, ended = 0, twice = 0, late = 0, errors = 0, afterDestroy = 0, unknown = 0;
    long abandoned = 0;  // outstanding when their client was destroyed: they never call back
    double maxLatency = 0;
};

// ---- The run ----

struct WindowFigures {
    int kill = 0;
    int downMs = 0;
    double startSeconds = 0;     // spawn to the control service answering
    double convergeSeconds = -1; // service up to daemon state equal to the caches; -1: not within the bound
    long lost = 0, duplicated = 0, extra = 0;
    long calls = 0, errors = 0;
    long pushed = 0;
    int fds = 0;
    long rssKiB = 0;
    long heapKiB = 0;
};

class Soak {
public:
    explicit Soak(Options o) : o_(std::move(o)), rng_(o_.seed) {}

    int run();

private:
    // Set-up and clients.
    bool makeRuntimeDir();
    void createClients();
    void destroyClient(int index, const char* when);
    void destroyAllClients();

    // Workers.
    void loadThread(int number, int count);
    void mutatorThread();
    void stopWorkers();

    // Checks.
    void compare(const std::vector<TPDaemonSessionInfo>& sessions, long& lost, long& duplicated, long& extra,
                 std::string* errorOut);
    WindowFigures restartWindow(int kill);
    long pushLocation();
    void startCall(SoakClient& c);
    void endCall(size_t id, bool error, bool afterDestroy);
    void abandonCalls(const SoakClient& c);

    void check(bool ok, const std::string& what) {
        (ok ? passed_ : failed_)++;
        printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    }

    const Options o_;
    std::mt19937_64 rng_;  // main thread only
    std::string dir_;
    std::unique_ptr<TPDaemonProcess> daemon_;
    std::vector<std::unique_ptr<SoakClient>> clients_;  // constant after createClients()

    TPStdMutex modelMutex_;
    bool frozen_ TP_GUARDED_BY(modelMutex_) = false;
    long mutations_ TP_GUARDED_BY(modelMutex_) = 0;

    TPStdMutex callsMutex_;
    std::map<size_t, OutstandingCall> outstanding_ TP_GUARDED_BY(callsMutex_);
    std::vector<bool> ended_ TP_GUARDED_BY(callsMutex_);  // by call id
    CallFigures callFigures_ TP_GUARDED_BY(callsMutex_);
    bool daemonDown_ TP_GUARDED_BY(callsMutex_) = false;

    std::atomic<bool> stop_{false};
    std::atomic<long> oneOffs_{0};
    std::vector<std::thread> workers_;

    // Log texts of interest, counted by the log observer.
    std::mutex logMutex_;
    std::map<std::string, long> logCounts_;

    int passed_ = 0, failed_ = 0;
};

bool Soak::makeRuntimeDir() {
    dir_ = TPTestUseRuntimeDirectory("tp-soak");
    if (dir_.empty()) return false;
    return true;
}

void Soak::createClients() {
    for (int i = 0; i < o_.clients; ++i) {
        auto c = std::make_unique<SoakClient>();
        c->index = i;
        c->bundle = "com.example.soak." + std::to_string(i);
        c->queue = TPDispatchQueue::create("soak.client." + std::to_string(i));
        c->client = std::make_unique<TPConnectionClient>(kTPDaemonRegistrationServiceName, c->queue, kRegistration);
        auto flags = c->flags;
        c->client->setDefaultMessageHandler([flags](std::shared_ptr<TPConnectionMessage>) { flags->note(); });
        c->client->setInterruptionHandler([flags] {
            flags->note();
            ++flags->interruptions;
        });
        TPNameValuePair registration;
        registration.set("kTPConnectionMessageBundleIdentifierKey", c->bundle);
        TPLockGuard model(modelMutex_);
        c->client->sendMessage(TPConnectionMessage(kRegistration, registration), true);
        c->cache[kRegistration] = registration;
        for (int j = 0; j < o_.subscriptions; ++j) {
            int s = (i + j) % kSubscriptionCount;
            c->subscriptions.push_back(s);
            c->generations.push_back(1);
            TPNameValuePair payload = kSubscriptions[s].payload(1);
            c->client->sendMessage(TPConnectionMessage(kSubscriptions[s].name, payload), true);
            c->cache[kSubscriptions[s].name] = payload;
        }
        clients_.push_back(std::move(c));
    }
}

void Soak::destroyClient(int index, const char* when) {
    SoakClient& c = *clients_[index];
    TPLockGuard model(modelMutex_);
    std::unique_lock<std::shared_mutex> life(c.life);
    // A few requests are surely outstanding when it goes (held, when the
    // daemon is down): they must end before the destructor returns, or never.
    for (int i = 0; i < 3; ++i) startCall(c);
    c.client.reset();
    c.flags->destroyed.store(true);
    c.alive = false;
    abandonCalls(c);
    printf("  destroyed client %d (%s), %ld callbacks before\n", index, when, c.flags->callbacks.load());
}

void Soak::destroyAllClients() {
    for (auto& c : clients_) {
        TPLockGuard model(modelMutex_);
        std::unique_lock<std::shared_mutex> life(c->life);
        c->client.reset();
        c->flags->destroyed.store(true);
        c->alive = false;
        abandonCalls(*c);
    }
}

// Calls still outstanding once their client is gone never call back (the
// connection drops every event after teardown): they leave the model.
void Soak::abandonCalls(const SoakClient& c) {
    TPLockGuard lock(callsMutex_);
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
        if (it->second.client == &c) {
            ended_[it->first] = true;
            ++callFigures_.abandoned;
            it = outstanding_.erase(it);
        } else {
            ++it;
        }
    }
}

// Sends this thread's share of the load: 4 of 5 a watchdog with a reply, 1
// of 5 an un-cached one-off (the UUID message, which the daemon does not
// keep as a subscription).
void Soak::loadThread(int number, int count) {
    if (o_.rate <= 0) return;
    std::mt19937_64 rng(o_.seed * 7919 + number + 1);
    const double interval = count / o_.rate;
    double next = now();
    for (long k = 0; !stop_.load(); ++k) {
        next += interval;
        double wait = next - now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        else if (wait < -1.0) next = now();  // far behind (a slow machine): do not burst
        SoakClient& c = *clients_[rng() % clients_.size()];
        std::shared_lock<std::shared_mutex> life(c.life);
        if (!c.client) continue;
        if (rng() % 5 == 0) {
            TPNameValuePair uuid;
            uuid.set("kTPConnectionMessageUUIDKey", "soak-" + std::to_string(c.index) + "-" + std::to_string(k));
            c.client->sendMessage(TPConnectionMessage(kUUID, uuid), false);
            ++oneOffs_;
            continue;
        }
        startCall(c);
    }
}

// Changes one subscription of one live client about 50 times a second,
// whether the daemon is up or not, except while a check compares.
void Soak::mutatorThread() {
    std::mt19937_64 rng(o_.seed * 104729 + 17);
    while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (o_.subscriptions == 0) continue;
        TPLockGuard model(modelMutex_);
        if (frozen_) continue;
        SoakClient& c = *clients_[rng() % clients_.size()];
        if (!c.alive) continue;
        std::shared_lock<std::shared_mutex> life(c.life);
        if (!c.client) continue;
        size_t j = rng() % c.subscriptions.size();
        const Subscription& s = kSubscriptions[c.subscriptions[j]];
        TPNameValuePair payload = s.payload(++c.generations[j]);
        c.client->sendMessage(TPConnectionMessage(s.name, payload), true);
        c.cache[s.name] = payload;
        ++mutations_;
    }
}

void Soak::stopWorkers() {
    stop_.store(true);
    for (auto& t : workers_) t.join();
    workers_.clear();
}

// Compares the daemon's sessions with the live clients' caches (the model
// mutex is held by the caller). `lost`: cache entries the daemon lacks or
// holds with another payload, or live clients without a session;
// `duplicated`: a second session of the same client; `extra`: sessions of
// no live client or unregistered, and daemon subscriptions no cache holds.
void Soak::compare(const std::vector<TPDaemonSessionInfo>& sessions, long& lost, long& duplicated, long& extra,
                   std::string* errorOut) {
    lost = duplicated = extra = 0;
    errorOut->clear();
    auto note = [&](const std::string& text) {
        if (errorOut->size() < 400) *errorOut += (errorOut->empty() ? "" : "; ") + text;
    };
    std::map<int, int> seen;
    for (const auto& s : sessions) {
        std::string bundle;
        auto reg = s.subscriptions.find(kRegistration);
        if (!s.registered || reg == s.subscriptions.end() ||
            !reg->second.get("kTPConnectionMessageBundleIdentifierKey", bundle)) {
            ++extra;
            note("session " + std::to_string(s.id) + " unregistered");
            continue;
        }
        const SoakClient* client = nullptr;
        for (const auto& c : clients_)
            if (c->bundle == bundle) client = c.get();
        if (!client || !client->alive) {
            ++extra;
            note("session " + std::to_string(s.id) + " of " + (client ? "destroyed " : "unknown ") + bundle);
            continue;
        }
        if (seen[client->index]++ > 0) {
            ++duplicated;
            note("second session for " + bundle);
            continue;
        }
        for (const auto& [name, payload] : client->cache) {
            auto it = s.subscriptions.find(name);
            if (it == s.subscriptions.end()) {
                ++lost;
                note(bundle + " lacks " + name);
            } else if (!payload.getDictionary() || !it->second.getDictionary() ||
                       !payload.getDictionary()->isEqual(*it->second.getDictionary())) {
                ++lost;
                note(bundle + " holds a stale " + name);
            }
        }
        for (const auto& [name, payload] : s.subscriptions)
            if (!client->cache.count(name)) {
                ++extra;
                note(bundle + " has uncached " + name);
            }
    }
    for (const auto& c : clients_)
        if (c->alive && !seen.count(c->index)) {
            lost += static_cast<long>(c->cache.size());
            note("no session for " + c->bundle);
        }
}

long Soak::pushLocation() {
    TPClientLocation record = kTPClientLocationInvalid;
    record.suitability = 3;
    record.coordinate = {48.2082, 16.3738};
    record.horizontalAccuracy = 8.0;
    record.timestamp = now();
    auto args = TPDictionary::create();
    args->set("Record", TPData::create(&record, sizeof record));
    auto reply = daemon_->control("PushLocation", args, 2.0);
    auto sent = reply ? reply->getAs<TPNumber>("Sent") : nullptr;
    return sent ? static_cast<long>(sent->int64Value()) : -1;
}

// One kill: a steady phase with load and changing subscriptions, SIGKILL, a
// random time down (subscriptions keep changing into the caches), restart,
// then the comparison with the changes held still.
WindowFigures Soak::restartWindow(int kill) {
    WindowFigures w;
    w.kill = kill;
    const int destroyHere = kill - 1;  // clients 0.. are destroyed in windows 1..destroy
    const bool destroyNow = destroyHere >= 0 && destroyHere < o_.destroy;

    std::uniform_int_distribution<int> steady(150, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(steady(rng_)));
    if (destroyNow && destroyHere % 2 == 0) destroyClient(destroyHere, "daemon up, calls in flight");

    w.downMs = o_.downMaxMs > 0 ? std::uniform_int_distribution<int>(0, o_.downMaxMs)(rng_) : 0;
    {
        TPLockGuard lock(callsMutex_);
        daemonDown_ = true;
    }
    daemon_->kill9();
    std::this_thread::sleep_for(std::chrono::milliseconds(w.downMs));
    if (destroyNow && destroyHere % 2 == 1) destroyClient(destroyHere, "daemon down");

    double spawn = now();
    bool started = daemon_->start(30.0);
    double up = now();
    w.startSeconds = up - spawn;
    {
        TPLockGuard lock(callsMutex_);
        daemonDown_ = false;
        for (auto& [id, call] : outstanding_)
            if (call.from < 0) call.from = up;
    }
    if (!started) {
        printf("  restart %d: the daemon did not start\n%s\n", kill, daemon_->log().c_str());
        w.lost = -1;
        return w;
    }

    {
        TPLockGuard model(modelMutex_);
        frozen_ = true;
    }
    // With the caches held still, poll until the daemon's state equals them.
    std::string detail;
    for (;;) {
        auto sessions = daemon_->sessions();
        TPLockGuard model(modelMutex_);
        compare(sessions, w.lost, w.duplicated, w.extra, &detail);
        if (w.lost == 0 && w.duplicated == 0 && w.extra == 0) {
            w.convergeSeconds = now() - up;
            break;
        }
        if (now() - up > kConvergeSeconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (w.convergeSeconds > kConvergeSeconds) w.convergeSeconds = -1;
    if (w.convergeSeconds < 0) printf("  restart %d: not converged within %.1f s: %s\n", kill, kConvergeSeconds, detail.c_str());
    {
        TPLockGuard model(modelMutex_);
        frozen_ = false;
    }
    // Something for the clients' message handlers while they live.
    w.pushed = pushLocation();
    {
        TPLockGuard lock(callsMutex_);
        w.calls = callFigures_.total;
        w.errors = callFigures_.errors;
    }
    return w;
}

// Sends one watchdog request with a reply on `c` (whose life mutex the
// caller holds, the client being alive) and records it as outstanding.
void Soak::startCall(SoakClient& c) {
    size_t id;
    {
        TPLockGuard lock(callsMutex_);
        id = ended_.size();
        ended_.push_back(false);
        ++callFigures_.total;
        double t = now();
        // While the daemon is down the deadline starts at its return.
        outstanding_[id] = OutstandingCall{t, daemonDown_ ? -1.0 : t, &c};
    }
    auto flags = c.flags;
    c.client->sendMessageWithReply(TPConnectionMessage(kWatchdog), [this, id, flags](std::shared_ptr<TPConnectionMessage> m) {
        bool afterDestroy = flags->destroyed.load();
        flags->note();
        endCall(id, !m || m->getName() != kWatchdog, afterDestroy);
    });
}

// Records the end of call `id`: exactly once, within kCallSeconds of its
// start (or of the daemon's return when it was down at the start).
void Soak::endCall(size_t id, bool error, bool afterDestroy) {
    TPLockGuard lock(callsMutex_);
    CallFigures& f = callFigures_;
    if (id >= ended_.size()) {
        ++f.unknown;
        return;
    }
    if (ended_[id]) {
        ++f.twice;
        return;
    }
    ended_[id] = true;
    ++f.ended;
    f.errors += error;
    f.afterDestroy += afterDestroy;
    auto it = outstanding_.find(id);
    if (it == outstanding_.end()) return;
    double t = now();
    f.maxLatency = std::max(f.maxLatency, t - it->second.start);
    if (it->second.from >= 0 && t - it->second.from > kCallSeconds) ++f.late;
    outstanding_.erase(it);
}

int Soak::run() {
    printf("tp_restart_soak: clients %d, subscriptions %d, rate %.0f/s, kills %d, down 0-%d ms, seed %llu, "
           "max %.0f s, destroy %d\n",
           o_.clients, o_.subscriptions, o_.rate, o_.kills, o_.downMaxMs, static_cast<unsigned long long>(o_.seed),
           o_.maxSeconds, o_.destroy);
    fflush(stdout);
    const double begin = now();

    // The log stays quiet unless asked (thousands of expected interruption
    // and reply-error lines); the observer still counts the texts.
    if (!o_.verbose) TPSystemLogSetEnabledTypes(1u << static_cast<unsigned>(TPSystemLogType::Fault));
    TPLogSetObserver([this](int, TPLogLevelWord, const std::string& message) {
        std::lock_guard<std::mutex> lock(logMutex_);
        ++logCounts_[message];
    });

    if (!makeRuntimeDir()) {
        perror("mkdtemp");
        return 2;
    }
    TPIPCIOLoop::shared();
    const int fdStart = TPTestOpenDescriptorCount();
    const long rssStart = settledResidentKiB();

    daemon_ = std::make_unique<TPDaemonProcess>(o_.daemon, dir_);
    if (!daemon_->start(30.0)) {
        fprintf(stderr, "tp_restart_soak: terraposd did not start (%s)\n%s\n", o_.daemon.c_str(), daemon_->log().c_str());
        return 2;
    }
    createClients();
    const int loadThreads = o_.rate > 400 ? 4 : 2;
    for (int t = 0; t < loadThreads; ++t) workers_.emplace_back([this, t, loadThreads] { loadThread(t, loadThreads); });
    workers_.emplace_back([this] { mutatorThread(); });

    // Windows from which on the live clients no longer change: descriptor
    // and memory growth are read from there to the last window.
    const int steadyFrom = std::min(o_.kills, std::max(o_.destroy + 2, o_.kills / 10));
    int fdSteady = -1;
    long rssSteady = -1, heapSteady = -1;
    WindowFigures last;

    long converged = 0, notConverged = 0, lost = 0, duplicated = 0, extra = 0, startFailures = 0;
    double worstConverge = 0, worstStart = 0;
    int done = 0;
    bool timeBound = false;
    for (int k = 1; k <= o_.kills; ++k) {
        if (now() - begin > o_.maxSeconds) {
            timeBound = true;
            break;
        }
        WindowFigures w = restartWindow(k);
        ++done;
        if (w.lost < 0) {
            ++startFailures;
            break;
        }
        if (k >= steadyFrom) {
            w.fds = fdSteady < 0 ? TPTestOpenDescriptorCount() : settledDescriptors(fdSteady, 0.5);
            w.rssKiB = settledResidentKiB();
            w.heapKiB = heapInUseKiB();
            if (fdSteady < 0) {
                fdSteady = w.fds;
                rssSteady = w.rssKiB;
                heapSteady = w.heapKiB;
            }
        } else {
            w.fds = TPTestOpenDescriptorCount();
            w.rssKiB = residentKiB();
            w.heapKiB = heapInUseKiB();
        }
        (w.convergeSeconds >= 0 ? converged : notConverged)++;
        lost += w.lost;
        duplicated += w.duplicated;
        extra += w.extra;
        worstConverge = std::max(worstConverge, w.convergeSeconds);
        worstStart = std::max(worstStart, w.startSeconds);
        printf("restart %3d: down %3d ms, start %5.1f ms, converged %s, lost %ld, duplicated %ld, extra %ld, "
               "calls %ld (%ld errors), located %ld, fds %d, rss %ld KiB, heap %ld KiB\n",
               k, w.downMs, w.startSeconds * 1000,
               w.convergeSeconds >= 0 ? (std::to_string(static_cast<int>(w.convergeSeconds * 1000)) + " ms").c_str()
                                      : "NO",
               w.lost, w.duplicated, w.extra, w.calls, w.errors, w.pushed, w.fds, w.rssKiB, w.heapKiB);
        fflush(stdout);
        last = w;
    }

    // Let the load end and every outstanding call finish with the daemon up.
    stopWorkers();
    TPWaitUntil(
        [&] {
            TPLockGuard lock(callsMutex_);
            return outstanding_.empty();
        },
        kCallSeconds + 1.0);
    long pendingAtEnd;
    {
        TPLockGuard lock(callsMutex_);
        pendingAtEnd = static_cast<long>(outstanding_.size());
        // Still outstanding now: late as well as never ended.
        double t = now();
        for (const auto& [id, call] : outstanding_)
            if (call.from < 0 || t - call.from > kCallSeconds) ++callFigures_.late;
    }

    destroyAllClients();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything still queued would run now
    long afterDestroy = 0, callbacks = 0, interruptions = 0;
    for (const auto& c : clients_) {
        afterDestroy += c->flags->callbacksAfterDestroy.load();
        callbacks += c->flags->callbacks.load();
        interruptions += c->flags->interruptions.load();
    }
    CallFigures calls;
    long never;
    {
        TPLockGuard lock(callsMutex_);
        calls = callFigures_;
        // Calls of live clients still outstanding after the load stopped;
        // calls abandoned by a destroyed client are counted apart.
        never = pendingAtEnd;
    }
    const long repliesAfterDestroy = calls.afterDestroy;
    int daemonStatus = daemon_->stop();
    daemon_.reset();
    const int fdEnd = settledDescriptors(fdStart, 5.0);
    const long rssEnd = settledResidentKiB();
    clients_.clear();
    TPLogSetObserver({});

    printf("\nsummary: %d restarts in %.1f s (seed %llu): converged %ld, not converged %ld, worst %.0f ms "
           "(daemon start worst %.0f ms)\n",
           done, now() - begin, static_cast<unsigned long long>(o_.seed), converged, notConverged,
           worstConverge * 1000, worstStart * 1000);
    long mutations = 0;
    {
        TPLockGuard model(modelMutex_);
        mutations = mutations_;
    }
    printf("summary: subscriptions lost %ld, duplicated %ld, extra %ld; %ld subscription changes\n", lost, duplicated,
           extra, mutations);
    printf("summary: calls %ld: never ended %ld (%ld outstanding once the load stopped), ended twice %ld, "
           "unknown %ld, late %ld, errors %ld, longest %.0f ms; abandoned at destroy %ld; one-off messages %ld\n",
           calls.total, never, pendingAtEnd, calls.twice, calls.unknown, calls.late, calls.errors,
           calls.maxLatency * 1000, calls.abandoned, oneOffs_.load());
    printf("summary: callbacks %ld (interruptions %ld), after destroy %ld (of them replies %ld)\n", callbacks,
           interruptions, afterDestroy, repliesAfterDestroy);
    printf("summary: descriptors start %d end %d; steady windows %d..%d: fds %d -> %d, rss %ld -> %ld KiB, "
           "heap in use %ld -> %ld KiB; rss start %ld end %ld KiB\n",
           fdStart, fdEnd, steadyFrom, last.kill, fdSteady, last.fds, rssSteady, last.rssKiB, heapSteady,
           last.heapKiB, rssStart, rssEnd);
    printf("summary: daemon exit status %d on SIGTERM\n", daemonStatus);
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        long lines = 0;
        for (const auto& [text, n] : logCounts_) lines += n;
        printf("summary: %ld log lines in %zu distinct texts\n", lines, logCounts_.size());
        for (const char* text : {"Connection interrupted!\n", "Destroying connection\n"})
            if (logCounts_.count(text)) printf("summary: log \"%.*s\" %ld times\n", static_cast<int>(strlen(text) - 1),
                                               text, logCounts_[text]);
    }
    printf("\n");

    check(!timeBound, "all " + std::to_string(o_.kills) + " restarts done within " + std::to_string(static_cast<int>(o_.maxSeconds)) +
                          " s (" + std::to_string(done) + " done)");
    check(startFailures == 0, "the daemon started every time");
    check(notConverged == 0, "daemon subscriptions equal the caches within 1 s of every restart");
    check(lost == 0 && duplicated == 0 && extra == 0, "0 subscriptions lost, duplicated or extra");
    check(never == 0 && calls.twice == 0 && calls.unknown == 0, "every call ended exactly once");
    check(calls.late == 0, "every call ended within 2 s (of the daemon's return)");
    check(afterDestroy - repliesAfterDestroy == 0, "0 message or interruption callbacks after a client was destroyed");
    check(repliesAfterDestroy == 0, "0 reply callbacks after a client was destroyed (calls outstanding at destroy)");
    check(fdEnd <= fdStart, "descriptor growth 0 (start to end)");
    check(fdSteady < 0 || last.fds <= fdSteady, "descriptor growth 0 over the steady windows");
    if (kCheckMemory)
        check(rssSteady < 0 || last.rssKiB - rssSteady < kMaxRssGrowthKiB, "RSS growth < 1 MiB over the steady windows");
    else
        printf("SKIP: RSS growth (a sanitizer build)\n");
    check(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0, "the daemon exits cleanly at the end");
    printf("%d passed, %d failed\n", passed_, failed_);

    if (failed_ == 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    } else {
        printf("daemon logs kept in %s\n", dir_.c_str());
    }
    return failed_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    if (!o.seedGiven) o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000007u;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return Soak(o).run();
}
