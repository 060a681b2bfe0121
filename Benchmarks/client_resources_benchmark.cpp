// What clients cost this process in kernel objects: inotify instances,
// eventfds, timerfds, epoll sets, sockets and threads, counted in /proc/self
// with 1, 100 and 500 C clients (the plainest form, TPClientCreate) and as
// many location managers (TPLocationManager::init()), each registered and
// following locations from a real terraposd. The counters are the process's
// totals once every client is registered, minus those after one client was
// made and released; "inotify_per_client" divides the inotify count by the
// clients. BM_BackAfterRestartWithFewInstances shows what a shortage of
// instances costs the clients when their daemon restarts.
//
// terraposd: $TERRAPOSD or the build tree's Daemon/terraposd/terraposd.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Benchmarks/TPBenchDaemon.h"
#include "Benchmarks/TPBenchLoopThread.h"
#include "Client/TPClient.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "MiG/TPMigServicePort.h"
#include "Protocol/TPProtocolNames.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/Notify/TPNotify.h"

namespace {

// Descriptors of this process by kind, and its threads.
std::map<std::string, long> countResources() {
    std::map<std::string, long> counts{{"inotify", 0}, {"eventfd", 0}, {"timerfd", 0},
                                       {"epoll", 0},   {"socket", 0},  {"threads", 0}};
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string what(target, static_cast<size_t>(n));
            if (what == "anon_inode:inotify") ++counts["inotify"];
            else if (what == "anon_inode:[eventfd]") ++counts["eventfd"];
            else if (what == "anon_inode:[timerfd]") ++counts["timerfd"];
            else if (what == "anon_inode:[eventpoll]") ++counts["epoll"];
            else if (what.rfind("socket:", 0) == 0) ++counts["socket"];
        }
        closedir(dir);
    }
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++counts["threads"];
        closedir(dir);
    }
    return counts;
}

struct CClients {
    static void callback(TPClientRef, TPClientEvent, void*) {}
    std::vector<TPClientRef> clients;
    void create(size_t count) {
        TPClientContext context{};
        for (size_t i = 0; i < count; ++i) {
            TPClientRef client = TPClientCreate(nullptr, &callback, &context);
            if (!client) std::abort();
            TPClientStartLocationUpdates(client, -1, kTPClientDistanceFilterNone);
            clients.push_back(client);
        }
    }
    void destroy() {
        for (TPClientRef client : clients) {
            TPClientInvalidate(client);
            TPClientRelease(client);
        }
        clients.clear();
    }
};

struct Managers {
    TPLocationManagerDelegate delegate;
    std::vector<TPLocationManagerRef> managers;
    void create(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto manager = TPLocationManager::init();
            if (!manager) std::abort();
            manager->setDelegate(&delegate);
            manager->startUpdatingLocation();
            managers.push_back(std::move(manager));
        }
    }
    void destroy() { managers.clear(); }
};

template <class Clients>
void BM_ResourcesPerClient(benchmark::State& state) {
    TPBenchRaiseDescriptorLimit();
    TPIPCIOLoop::shared();
    TPServicePortCacheClear();
    const size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        TPBenchDaemon daemon("tp-resources-bench");
        TPBenchLoopThread thread;
        Clients clients;
        // One client made and dropped first, so that what every process has
        // once it has any client (queues, the I/O thread) is in the baseline.
        thread.perform([&] {
            clients.create(1);
            clients.destroy();
        });
        if (!TPWaitUntil([&] { return daemon.locationSubscribers() == 0; }, 60.0)) std::abort();
        auto before = countResources();
        thread.perform([&] { clients.create(count); });
        if (!TPWaitUntil([&] { return daemon.locationSubscribers() >= count; }, 300.0)) {
            fprintf(stderr, "only %zu of %zu clients subscribed\n", daemon.locationSubscribers(), count);
            std::abort();
        }
        auto after = countResources();
        for (const auto& [kind, n] : after) state.counters[kind] = static_cast<double>(n - before[kind]);
        state.counters["inotify_per_client"] =
            static_cast<double>(after["inotify"] - before["inotify"]) / static_cast<double>(count);
        thread.perform([&] { clients.destroy(); });
    }
}
BENCHMARK_TEMPLATE(BM_ResourcesPerClient, CClients)
    ->Name("BM_ResourcesPerClient/CClient")
    ->Arg(1)->Arg(100)->Arg(500)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ResourcesPerClient, Managers)
    ->Name("BM_ResourcesPerClient/Manager")
    ->Arg(1)->Arg(100)->Arg(500)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Opens real inotify instances while the budget lasts, then fails as the
// per-user limit does: a user whose other processes hold all but a few.
std::atomic<int> gInstancesLeft{0};
int budgetedInit(int flags) {
    if (gInstancesLeft.fetch_sub(1) > 0) return inotify_init1(flags);
    errno = EMFILE;
    return -1;
}

// 100 C clients with room for `range(0)` inotify instances; the daemon is
// killed, stays away 2 s and starts again: the time from its start until
// every client is registered and following again. A client that could watch
// for the start reconnects at once, the others when their retry comes.
void BM_BackAfterRestartWithFewInstances(benchmark::State& state) {
    TPBenchRaiseDescriptorLimit();
    TPIPCIOLoop::shared();
    TPServicePortCacheClear();
    constexpr size_t kClients = 100;
    for (auto _ : state) {
        TPBenchDaemon daemon("tp-resources-bench");
        TPBenchLoopThread thread;
        gInstancesLeft = static_cast<int>(state.range(0));
        TPNotifySetInitFunction(&budgetedInit);
        CClients clients;
        thread.perform([&] { clients.create(kClients); });
        if (!TPWaitUntil([&] { return daemon.locationSubscribers() >= kClients; }, 300.0)) std::abort();
        daemon.process().kill9();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!daemon.process().start()) std::abort();
        const auto started = std::chrono::steady_clock::now();
        if (!TPWaitUntil([&] { return daemon.locationSubscribers() >= kClients; }, 300.0)) std::abort();
        state.counters["all_back_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        thread.perform([&] { clients.destroy(); });
        TPNotifySetInitFunction(nullptr);
    }
}
BENCHMARK(BM_BackAfterRestartWithFewInstances)->Arg(10)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
