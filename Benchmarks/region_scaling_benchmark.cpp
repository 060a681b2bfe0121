// Regions and clients at scale.
//
// In the engine: the cost of one fix with 10, 1,000 and 10,000 regions (20
// per client, every client present, regions of 100 m to 1 km spread over a
// 55 km square the fixes wander in), beside the reference of computing the
// distance to every region once per fix, which is what an engine without an
// index pays at least.
//
// Through a real terraposd replaying a track at about 2,000 fixes a second
// to one location client: 10,000 regions added by 500 clients (20 each),
// timed until every confirmation arrived, with the fixes per second that
// location client got before and during the set-up (and the ratio). Two
// location clients watch: one in this process, beside the adding clients
// (it also sees what their busy run loop costs the other clients of a
// process), and `terrapos locate --follow` in a process of its own, which
// sees only the daemon's fan-out ("other_process_"). And 10, 100 and 500
// clients set up (registered, subscribed, first fix received) while the
// daemon delivers 50 fixes a second to every client.
//
// terraposd: $TERRAPOSD or the build tree's Daemon/terraposd/terraposd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Benchmarks/TPBenchDaemon.h"
#include "Benchmarks/TPBenchLoopThread.h"
#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Daemon/terraposd/TPRegionEngine.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "MiG/TPMigServicePort.h"
#include "System/File/TPExecutablePath.h"
#include "System/IPC/TPIPCIOLoop.h"

namespace {

constexpr double kLat = 48.2, kLon = 16.37;
constexpr double kSpan = 0.5;  // degrees: the square regions and fixes share

struct Lcg {
    uint32_t state = 2024;
    double next() {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1u << 24);
    }
};

struct Spot {
    double lat, lon, radius;
};

std::vector<Spot> spots(size_t count) {
    Lcg random;
    std::vector<Spot> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back({kLat + random.next() * kSpan, kLon + random.next() * kSpan, 100.0 + random.next() * 900.0});
    return out;
}

TPNameValuePair regionRequest(const std::string& name, const Spot& spot) {
    TPNameValuePair p;
    p.set(kTPConnectionMessageSubscribeKey, true);
    p.set(kTPConnectionMessageNameKey, name);
    p.set(kTPConnectionMessageNotifyOnEntryKey, true);
    p.set(kTPConnectionMessageNotifyOnExitKey, true);
    p.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
    p.set(kTPConnectionMessageLatitudeKey, spot.lat);
    p.set(kTPConnectionMessageLongitudeKey, spot.lon);
    p.set(kTPConnectionMessageRadiusKey, spot.radius);
    return p;
}

// A wandering walk over the square, 20 m a step, bouncing at its edges.
struct Walker {
    Lcg random;
    double lat = kLat + kSpan / 2, lon = kLon + kSpan / 2, heading = 0, t = 700000000.0;
    TPClientLocation next() {
        heading += (random.next() - 0.5) * 0.6;
        lat += std::cos(heading) * 20.0 / 111000.0;
        lon += std::sin(heading) * 20.0 / 74000.0;
        if (lat < kLat || lat > kLat + kSpan || lon < kLon || lon > kLon + kSpan) {
            heading += M_PI;
            lat = std::clamp(lat, kLat, kLat + kSpan);
            lon = std::clamp(lon, kLon, kLon + kSpan);
        }
        TPClientLocation fix = kTPClientLocationInvalid;
        fix.coordinate = {lat, lon};
        fix.horizontalAccuracy = 5.0;
        fix.timestamp = t += 1.0;
        return fix;
    }
};

void BM_RegionEngineFix(benchmark::State& state) {
    TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});
    const size_t count = static_cast<size_t>(state.range(0));
    TPRegionEngine engine;
    const auto all = spots(count);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t session = 1 + i / TPRegionEngine::kMaxRegionsPerClient;
        if (i % TPRegionEngine::kMaxRegionsPerClient == 0)
            engine.attachSession(session, "com.example.bench." + std::to_string(session));
        engine.addRegion(session, regionRequest("r" + std::to_string(i), all[i]));
    }
    Walker walker;
    for (int i = 0; i < 200; ++i) engine.onLocation(walker.next());  // every region decided once
    size_t events = 0;
    for (auto _ : state) events += engine.onLocation(walker.next()).size();
    state.counters["events"] = static_cast<double>(events);
    TPSystemLogSetCaptureSink({});
}
BENCHMARK(BM_RegionEngineFix)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The reference: one distance per region per fix.
void BM_RegionScanAllReference(benchmark::State& state) {
    const auto all = spots(static_cast<size_t>(state.range(0)));
    Walker walker;
    for (auto _ : state) {
        const TPClientLocation fix = walker.next();
        size_t inside = 0;
        for (const Spot& s : all)
            inside += TPCommonGetDistance(true, fix.coordinate.latitude, fix.coordinate.longitude, s.lat, s.lon) <=
                      s.radius;
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_RegionScanAllReference)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- through the daemon ----

// A daemon replaying a looped 600-point track at `speed` times real time
// (about that many fixes a second).
struct LoadedDaemon {
    explicit LoadedDaemon(const char* speed) {
        TPBenchRaiseDescriptorLimit();
        TPIPCIOLoop::shared();
        TPServicePortCacheClear();
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
        char pattern[] = "/tmp/tp-region-bench-track-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        trackDir = pattern;
        const std::string track = trackDir + "/track.gpx";
        std::ofstream out(track);
        out << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"bench\" "
               "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
        for (int i = 0; i < 600; ++i) {
            char line[200];
            snprintf(line, sizeof line, "<trkpt lat=\"%.6f\" lon=\"%.6f\"><time>2024-05-04T08:%02d:%02dZ</time></trkpt>\n",
                     kLat + i * 1e-4, kLon + i * 1e-4, i / 60, i % 60);
            out << line;
        }
        out << "</trkseg></trk></gpx>\n";
        out.close();
        daemon = std::make_unique<TPBenchDaemon>("tp-region-bench",
                                                 std::vector<std::string>{"--gpx", track, "--speed", speed, "--loop"});
    }
    ~LoadedDaemon() {
        daemon.reset();
        TPClientSetAgentLookupForTesting(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(trackDir, ec);
    }
    std::string trackDir;
    std::unique_ptr<TPBenchDaemon> daemon;
};

// A C client counting its fixes and its region confirmations.
struct Counter {
    std::atomic<long> fixes{0}, confirmed{0}, refused{0};
    TPClientRef client = nullptr;
    static void callback(TPClientRef, TPClientEvent event, void* info) {
        auto* self = static_cast<Counter*>(info);
        if (event == kTPClientEventLocation) self->fixes.fetch_add(1, std::memory_order_relaxed);
        if (event == kTPClientEventRegionSetupCompleted) self->confirmed.fetch_add(1, std::memory_order_relaxed);
        if (event == kTPClientEventRegionError) self->refused.fetch_add(1, std::memory_order_relaxed);
    }
    void create(const std::string& identifier, bool locations) {  // on the loop thread
        TPClientContext context{};
        context.info = this;
        client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &callback, &context, identifier.c_str(), nullptr);
        if (!client) std::abort();
        if (locations) TPClientStartLocationUpdates(client, -1, kTPClientDistanceFilterNone);
    }
    void destroy() {  // on the loop thread
        TPClientInvalidate(client);
        TPClientRelease(client);
        client = nullptr;
    }
};

// `terrapos locate --follow --json` against the bench daemon, counting the
// fixes (lines) it prints.
class ToolWatcher {
public:
    explicit ToolWatcher(const std::string& runtimeDir) {
        const std::string tool = toolPath();
        int out[2];
        if (tool.empty() || pipe2(out, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> args = {tool, "--json", "--runtime-dir", runtimeDir, "locate", "--follow"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(out[1], STDOUT_FILENO);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n <= 0) return;
                lines_.fetch_add(std::count(buffer, buffer + n, '\n'), std::memory_order_relaxed);
            }
        });
    }
    ~ToolWatcher() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(fd_);
    }
    long fixes() const { return lines_.load(std::memory_order_relaxed); }

private:
    static std::string toolPath() {
        if (const char* path = std::getenv("TERRAPOS_TOOL"); path && path[0] == '/') return path;
        const std::string self = TPExecutablePath();
        if (self.empty()) return {};
        return (std::filesystem::path(self).parent_path().parent_path() / "bin/terrapos").string();
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::atomic<long> lines_{0};
    std::thread reader_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fixes per second the watcher gets over `seconds`.
double fixRate(Counter& watcher, double seconds) {
    const long before = watcher.fixes.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return static_cast<double>(watcher.fixes.load() - before) / seconds;
}

void BM_RegionAddsThroughTheDaemon(benchmark::State& state) {
    const size_t clientsCount = 500;
    for (auto _ : state) {
        LoadedDaemon daemon("2000");
        TPBenchLoopThread watcherThread, thread;
        Counter watcher;
        watcherThread.perform([&] { watcher.create("com.example.bench.watcher", true); });
        ToolWatcher other(daemon.daemon->dir());
        if (!TPWaitUntil([&] { return daemon.daemon->locationSubscribers() >= 2 && other.fixes() > 0; }, 30.0))
            std::abort();
        std::vector<std::unique_ptr<Counter>> clients;
        for (size_t i = 0; i < clientsCount; ++i) clients.push_back(std::make_unique<Counter>());
        thread.perform([&] {
            for (size_t i = 0; i < clientsCount; ++i) clients[i]->create("com.example.bench.r" + std::to_string(i), false);
        });
        if (!TPWaitUntil([&] { return daemon.daemon->process().sessions().size() >= clientsCount + 2; }, 60.0))
            std::abort();
        const long otherIdleBefore = other.fixes();
        const double idleRate = fixRate(watcher, 1.0);
        const double otherIdleRate = static_cast<double>(other.fixes() - otherIdleBefore) / 1.0;

        const auto all = spots(clientsCount * TPRegionEngine::kMaxRegionsPerClient);
        const long fixesBefore = watcher.fixes.load();
        const long otherBefore = other.fixes();
        const auto start = std::chrono::steady_clock::now();
        thread.perform([&] {
            for (size_t i = 0; i < all.size(); ++i) {
                TPClientRegion region;
                std::memset(&region, 0, sizeof region);
                snprintf(region.identifier, sizeof region.identifier, "r%zu", i);
                region.type = kTPClientRegionTypeCircular;
                region.notifyOnEntry = region.notifyOnExit = true;
                region.circularAttributes.center = {all[i].lat, all[i].lon};
                region.circularAttributes.radius = all[i].radius;
                region.circularAttributes.desiredAccuracy = -1.0;
                TPClientStartMonitoringRegion(clients[i / TPRegionEngine::kMaxRegionsPerClient]->client, &region);
            }
        });
        auto confirmed = [&] {
            long n = 0;
            for (const auto& c : clients) n += c->confirmed.load() + c->refused.load();
            return n;
        };
        if (!TPWaitUntil([&] { return confirmed() >= static_cast<long>(all.size()); }, 300.0)) std::abort();
        const double seconds = secondsSince(start);
        const double setupRate = static_cast<double>(watcher.fixes.load() - fixesBefore) / seconds;
        const double otherSetupRate = static_cast<double>(other.fixes() - otherBefore) / seconds;
        long refused = 0;
        for (const auto& c : clients) refused += c->refused.load();
        state.SetIterationTime(seconds);
        state.counters["regions"] = static_cast<double>(all.size());
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["fixes_per_s_idle"] = idleRate;
        state.counters["fixes_per_s_during"] = setupRate;
        state.counters["during_over_idle"] = idleRate > 0 ? setupRate / idleRate : 0;
        state.counters["other_process_fixes_per_s_idle"] = otherIdleRate;
        state.counters["other_process_fixes_per_s_during"] = otherSetupRate;
        state.counters["other_process_during_over_idle"] = otherIdleRate > 0 ? otherSetupRate / otherIdleRate : 0;
        thread.perform([&] {
            for (auto& c : clients) c->destroy();
        });
        watcherThread.perform([&] { watcher.destroy(); });
    }
}
BENCHMARK(BM_RegionAddsThroughTheDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ClientSetUpUnderLoad(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The load: 50 fixes a second to every client, the watcher's included.
        LoadedDaemon daemon("50");
        TPBenchLoopThread watcherThread, thread;
        Counter watcher;
        watcherThread.perform([&] { watcher.create("com.example.bench.watcher", true); });
        if (!TPWaitUntil([&] { return daemon.daemon->locationSubscribers() >= 1; }, 30.0)) std::abort();
        std::vector<std::unique_ptr<Counter>> clients;
        for (size_t i = 0; i < count; ++i) clients.push_back(std::make_unique<Counter>());
        const long fixesBefore = watcher.fixes.load();
        const auto start = std::chrono::steady_clock::now();
        thread.perform([&] {
            for (size_t i = 0; i < count; ++i) clients[i]->create("com.example.bench.c" + std::to_string(i), true);
        });
        // Set up: registered, subscribed and given a fix (counted here, so
        // that asking the daemon does not add to its load).
        auto ready = [&] {
            size_t n = 0;
            for (const auto& c : clients) n += c->fixes.load(std::memory_order_relaxed) > 0;
            return n;
        };
        if (!TPWaitUntil([&] { return ready() >= count; }, 300.0)) std::abort();
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        state.counters["per_client_ms"] = seconds * 1e3 / static_cast<double>(count);
        state.counters["watcher_fixes_per_s"] = static_cast<double>(watcher.fixes.load() - fixesBefore) / seconds;
        thread.perform([&] {
            for (auto& c : clients) c->destroy();
        });
        watcherThread.perform([&] { watcher.destroy(); });
    }
}
BENCHMARK(BM_ClientSetUpUnderLoad)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
