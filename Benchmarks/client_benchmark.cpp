// The C client against a real terraposd: how long a fix takes from the
// moment the daemon stamps and sends it until the client's callback sees it,
// how many fixes per second reach one client, 50 and 100 clients (and the
// clients' CPU time per fix), and what the clients cost in memory (resident
// growth of this process per client, of terraposd per session). The message-dictionary IPC round trip between two
// processes is measured in the same program as the yardstick.
//
// Fixes come from the daemon's own replay of a generated GPX track (at a
// speed factor that sets the rate), so nothing but the delivery path is in
// the figures; the replay stamps each fix with the current absolute time as
// it hands it on, and the callback compares that with its own clock.
//
// terraposd: $TERRAPOSD or the build tree's Daemon/terraposd/terraposd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <malloc.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Benchmarks/TPBenchDaemon.h"
#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "MiG/TPMigServicePort.h"
#include "System/File/TPExecutablePath.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCListener.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/Time/TPClock.h"
#include "Benchmarks/TPBenchEchoServer.h"
#include "Benchmarks/TPBenchLoopThread.h"

namespace {

// ---- the IPC yardstick: the shared echo server in a second process ----

void BM_IPCRoundTrip(benchmark::State& state) {
    TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});  // the echo's goodbye is expected
    {
        TPBenchEchoProcess echo;
        auto queue = TPDispatchQueue::create("bench.echo.client");
        auto client = TPIPCConnection::createClient(kTPBenchEchoService, true, queue);
        client->setEventHandler([](const TPIPCEvent&) {});
        client->resume();
        auto message = TPDictionary::create();
        message->set("kTPConnectionMessageNameKey", TPString::createTrusted("kTPConnectionMessagePing"));
        message->set("i", TPNumber::createInt64(1));
        if (!client->sendWithReplySync(message, 5.0)) std::abort();
        for (auto _ : state) {
            auto reply = client->sendWithReplySync(message, 5.0);
            if (!reply) std::abort();
            benchmark::DoNotOptimize(reply);
        }
        client->cancel();
    }
    TPSystemLogSetCaptureSink({});
}
BENCHMARK(BM_IPCRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the daemon and its clients ----

// A GPX track of `points` fixes one second apart; replayed at speed X it
// yields about X fixes per second.
std::string writeTrack(const std::string& dir, int points) {
    std::string path = dir + "/bench-track.gpx";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"bench\" "
           "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    for (int i = 0; i < points; ++i) {
        char line[200];
        snprintf(line, sizeof line,
                 "<trkpt lat=\"%.6f\" lon=\"%.6f\"><time>2024-05-04T08:%02d:%02dZ</time></trkpt>\n",
                 48.2 + i * 1e-5, 16.37 + i * 1e-5, i / 60, i % 60);
        out << line;
    }
    out << "</trkseg></trk></gpx>\n";
    return path;
}

// The daemon for the C clients: a private runtime directory, no agent.
struct ClientDaemon {
    explicit ClientDaemon(std::vector<std::string> arguments) {
        TPBenchRaiseDescriptorLimit();
        TPIPCIOLoop::shared();
        TPServicePortCacheClear();
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
        daemon = std::make_unique<TPBenchDaemon>("tp-client-bench", std::move(arguments));
    }
    ~ClientDaemon() {
        daemon.reset();
        TPClientSetAgentLookupForTesting(nullptr);
    }
    size_t subscribed() { return daemon->locationSubscribers(); }
    std::unique_ptr<TPBenchDaemon> daemon;
};

// A daemon replaying a generated track at `speed` times real time, looped.
struct ReplayDaemon {
    explicit ReplayDaemon(double speed) {
        char pattern[] = "/tmp/tp-client-bench-track-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        trackDir = pattern;
        std::string track = writeTrack(trackDir, 600);
        char factor[32];
        snprintf(factor, sizeof factor, "%g", speed);
        daemon = std::make_unique<ClientDaemon>(std::vector<std::string>{"--gpx", track, "--speed", factor, "--loop"});
    }
    ~ReplayDaemon() {
        daemon.reset();
        std::error_code ec;
        std::filesystem::remove_all(trackDir, ec);
    }
    std::string trackDir;
    std::unique_ptr<ClientDaemon> daemon;
};


// One C client subscribed to every fix. Its callback counts fixes and, when
// asked, records each one's age (callback time minus the daemon's stamp).
struct BenchClient {
    std::atomic<long> delivered{0};
    std::atomic<bool> recording{false};
    std::atomic<bool> slow{false};  // each callback takes 50 µs, as a busy application's would
    std::vector<double> ages;  // only on the loop thread while recording
    TPClientRef client = nullptr;

    static void callback(TPClientRef client, TPClientEvent event, void* info) {
        if (event != kTPClientEventLocation) return;
        auto* self = static_cast<BenchClient*>(info);
        if (self->recording.load(std::memory_order_relaxed)) {
            TPClientLocation fix;
            if (TPClientGetLocation(client, &fix)) self->ages.push_back(TPAbsoluteTimeGetCurrent() - fix.timestamp);
        }
        self->delivered.fetch_add(1, std::memory_order_release);
        if (self->slow.load(std::memory_order_relaxed)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    }
    void create() {  // on the loop thread
        TPClientContext context{};
        context.info = this;
        client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &callback, &context, "com.example.bench", nullptr);
        if (!client) std::abort();
        TPClientStartLocationUpdates(client, -1, kTPClientDistanceFilterNone);
    }
    void destroy() {  // on the loop thread
        TPClientInvalidate(client);
        TPClientRelease(client);
        client = nullptr;
    }
};

// Creates `count` clients on `thread` and waits until the daemon has them
// all subscribed (`already` sessions were subscribed before).
std::vector<std::unique_ptr<BenchClient>> startClients(TPBenchLoopThread& thread, ClientDaemon& daemon, size_t count,
                                                       size_t already = 0, bool askDaemon = true) {
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (size_t i = 0; i < count; ++i) clients.push_back(std::make_unique<BenchClient>());
    thread.perform([&] {
        for (auto& c : clients) c->create();
    });
    if (askDaemon && !TPWaitUntil([&] { return daemon.subscribed() >= already + count; }, 300.0)) {
        fprintf(stderr, "only %zu of %zu clients subscribed\n", daemon.subscribed(), already + count);
        std::abort();
    }
    return clients;
}

void stopClients(TPBenchLoopThread& thread, std::vector<std::unique_ptr<BenchClient>>& clients) {
    thread.perform([&] {
        for (auto& c : clients) c->destroy();
    });
    clients.clear();
}

long totalDelivered(const std::vector<std::unique_ptr<BenchClient>>& clients) {
    long n = 0;
    for (const auto& c : clients) n += c->delivered.load(std::memory_order_acquire);
    return n;
}

bool waitEveryClientHasAFix(const std::vector<std::unique_ptr<BenchClient>>& clients, double seconds) {
    return TPWaitUntil(
        [&] {
            for (const auto& c : clients)
                if (c->delivered.load(std::memory_order_acquire) == 0) return false;
            return true;
        },
        seconds);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// ---- latency: the daemon's stamp to the C callback ----

// 500 fixes per second (the track's one-second gaps at 500x): far below the
// delivery path's capacity, so each fix travels an idle path.
void BM_DaemonSendToCallbackLatency(benchmark::State& state) {
    ReplayDaemon replay(500);
    TPBenchLoopThread thread;
    auto clients = startClients(thread, *replay.daemon, 1);
    BenchClient& c = *clients[0];
    thread.perform([&] { c.ages.reserve(4096); });
    if (!waitEveryClientHasAFix(clients, 10)) std::abort();
    std::vector<double> ages;
    for (auto _ : state) {
        const long samples = 2000;
        long target = c.delivered.load() + samples;
        thread.perform([&] { c.ages.clear(); });
        c.recording = true;
        if (!TPWaitUntil([&] { return c.delivered.load() >= target; }, 60.0)) std::abort();
        c.recording = false;
        thread.perform([&] { ages.insert(ages.end(), c.ages.begin(), c.ages.end()); });
    }
    state.counters["median_us"] = percentile(ages, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(ages, 0.99) * 1e6;
    state.counters["samples"] = static_cast<double>(ages.size());
    stopClients(thread, clients);
}
BENCHMARK(BM_DaemonSendToCallbackLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- throughput: fixes per second through the callbacks ----

// User and system time of this process so far, in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of process `pid` so far (from /proc/PID/stat), in
// seconds; -1 when it cannot be read.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name may hold spaces: the fields after it are counted from its ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The replay offers 100,000 fixes per second (one-second gaps at 1e5x), more
// than the path delivers; the daemon is then too busy for its control
// service, so a client counts as started once its first fix is in. The figure is callbacks per second over three seconds, after the
// clients have settled, and the CPU time this process (the clients) spent per
// delivered fix, and the daemon's CPU time per delivered fix and in all (in
// per cent of one core: near 100 the daemon's fan-out is the limit). Range:
// the number of clients (all on one run loop).
void BM_LocationsPerSecond(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    ReplayDaemon replay(1e5);
    TPBenchLoopThread thread;
    auto clients = startClients(thread, *replay.daemon, count, 0, false);
    if (!waitEveryClientHasAFix(clients, 30)) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long delivered = 0;
    double seconds = 0;
    double cpu = 0;  // of this process: the clients' side only (the daemon is another process)
    double daemonCpu = 0;
    const pid_t daemonPid = replay.daemon->daemon->process().pid();
    for (auto _ : state) {
        long first = totalDelivered(clients);
        const double cpuStart = processCpuSeconds();
        const double daemonStart = processCpuSeconds(daemonPid);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        delivered += totalDelivered(clients) - first;
        cpu += processCpuSeconds() - cpuStart;
        daemonCpu += processCpuSeconds(daemonPid) - daemonStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["locations_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["per_client_per_s"] = static_cast<double>(delivered) / seconds / static_cast<double>(count);
    state.counters["client_cpu_us_per_fix"] = delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : 0;
    state.counters["daemon_cpu_us_per_fix"] = delivered > 0 ? daemonCpu * 1e6 / static_cast<double>(delivered) : 0;
    state.counters["daemon_cpu_percent"] = daemonCpu * 100 / seconds;
    state.SetItemsProcessed(delivered);
    stopClients(thread, clients);
}
BENCHMARK(BM_LocationsPerSecond)->Arg(1)->Arg(50)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- memory ----

// A numeric field of /proc/PID/status (`field` with its colon), or -1.
long statusField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

// VmRSS of a process in KiB, or -1.
long residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }

// The counter `name` of the one benchmark `filter` run alone in a fresh copy
// of this program: memory growth read after other benchmarks is hidden by
// the heap they already grew and freed.
double counterFromFreshRun(const char* filter, const char* name) {
    const std::string self = TPExecutablePath();
    if (self.empty()) return -1;
    const std::string command = std::string("TP_BENCH_FRESH=1 '") + self + "' --benchmark_filter='^" + filter +
                                "/' --benchmark_format=json 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    const size_t at = out.find(std::string("\"") + name + "\":");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + std::strlen(name) + 3, nullptr);
}

// Resident growth of this process per client: 50 clients registered,
// subscribed and each past its first fix, after a first client has paid the
// process's one-time costs (I/O loop, run loop, caches). Measured in a fresh
// copy of the program unless this is that copy.
void BM_ClientResidentPerClient(benchmark::State& state) {
    if (!std::getenv("TP_BENCH_FRESH")) {
        double perClient = 0;
        for (auto _ : state) perClient = counterFromFreshRun("BM_ClientResidentPerClient", "per_client_KiB");
        state.counters["per_client_KiB"] = perClient;
        return;
    }
    ClientDaemon daemon({"--fixed", "48.2,16.37,5"});
    TPBenchLoopThread thread;
    auto warm = startClients(thread, daemon, 1);
    if (!waitEveryClientHasAFix(warm, 10)) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double perClient = 0;
    for (auto _ : state) {
        long before = residentKiB(getpid());
        auto clients = startClients(thread, daemon, 50, 1);
        if (!waitEveryClientHasAFix(clients, 30)) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long after = residentKiB(getpid());
        perClient = static_cast<double>(after - before) / 50.0;
        state.counters["rss_before_KiB"] = static_cast<double>(before);
        state.counters["rss_after_KiB"] = static_cast<double>(after);
        stopClients(thread, clients);
    }
    state.counters["per_client_KiB"] = perClient;
    stopClients(thread, warm);
}
BENCHMARK(BM_ClientResidentPerClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident growth of terraposd per session: 1,000 or 3,000 C clients
// registered and subscribed (each past its first fix, then idle: the fixed
// source sends nothing more), after 10 warm-up sessions.
void BM_DaemonResidentPerSession(benchmark::State& state) {
    ClientDaemon daemon({"--fixed", "48.2,16.37,5"});
    const pid_t pid = daemon.daemon->process().pid();
    TPBenchLoopThread thread;
    auto warm = startClients(thread, daemon, 10);
    if (!waitEveryClientHasAFix(warm, 10)) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long sessions = state.range(0);
    double perSession = 0;
    for (auto _ : state) {
        long before = residentKiB(pid);
        auto clients = startClients(thread, daemon, sessions, warm.size());
        if (!waitEveryClientHasAFix(clients, 300)) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long after = residentKiB(pid);
        perSession = static_cast<double>(after - before) / static_cast<double>(sessions);
        state.counters["daemon_rss_before_KiB"] = static_cast<double>(before);
        state.counters["daemon_rss_after_KiB"] = static_cast<double>(after);
        state.counters["sessions"] = static_cast<double>(daemon.subscribed());
        stopClients(thread, clients);
    }
    state.counters["per_session_KiB"] = perSession;
    stopClients(thread, warm);
}
BENCHMARK(BM_DaemonResidentPerSession)->Arg(1000)->Arg(3000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- overload ----

// 500 clients on one loop thread against a replay far faster than that
// thread can take: every client falls behind. The process's resident size is
// sampled every 10 s after a 10 s warm-up; a client that keeps only the
// newest fix and a bounded backlog stays flat. The argument is the seconds
// of overload after the warm-up (30: a short run).
void BM_ClientMemoryUnderOverload(benchmark::State& state) {
    ReplayDaemon replay(20000);
    TPBenchLoopThread thread;
    const pid_t daemonPid = replay.daemon->daemon->process().pid();
    for (auto _ : state) {
        auto clients = startClients(thread, *replay.daemon, 500);
        // The loop thread is made slower than the flood: 50 µs per callback.
        for (auto& c : clients) c->slow = true;
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long start = residentKiB(getpid());
        const long daemonStart = residentKiB(daemonPid);
        long lowest = start, highest = start, daemonHighest = daemonStart;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(state.range(0));
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const long now = residentKiB(getpid());
            lowest = std::min(lowest, now);
            highest = std::max(highest, now);
            daemonHighest = std::max(daemonHighest, residentKiB(daemonPid));
        }
        const long finish = residentKiB(getpid());
        state.counters["client_rss_start_KiB"] = static_cast<double>(start);
        state.counters["client_rss_end_KiB"] = static_cast<double>(finish);
        state.counters["client_rss_spread_percent"] =
            100.0 * static_cast<double>(highest - lowest) / static_cast<double>(start);
        state.counters["daemon_rss_start_KiB"] = static_cast<double>(daemonStart);
        state.counters["daemon_rss_end_KiB"] = static_cast<double>(residentKiB(daemonPid));
        state.counters["daemon_rss_highest_KiB"] = static_cast<double>(daemonHighest);
        // Resident size above the heap in use is fragmentation, often from
        // many threads (a blocked worker each) allocating in their own arenas.
        state.counters["client_heap_in_use_KiB"] = static_cast<double>(mallinfo2().uordblks / 1024);
        state.counters["client_threads"] = static_cast<double>(statusField(getpid(), "Threads:"));
        state.counters["delivered"] = static_cast<double>(totalDelivered(clients));
        stopClients(thread, clients);
    }
}
BENCHMARK(BM_ClientMemoryUnderOverload)->Arg(30)->Arg(120)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
