// The reference the IPC and connection benchmarks are measured against: a
// ping-pong of 64-byte datagrams over a SOCK_SEQPACKET socket pair with a
// forked echo process, the least a round trip between two processes costs.
#pragma once

#include <cstdlib>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

inline void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        char buffer[256];
        for (;;) {
            ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) _exit(0);
            if (send(pair[1], buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
        }
    }
    close(pair[1]);
    char message[64] = "ping";
    char reply[256];
    for (auto _ : state) {
        if (send(pair[0], message, sizeof message, MSG_NOSIGNAL) != sizeof message) std::abort();
        if (recv(pair[0], reply, sizeof reply, 0) <= 0) std::abort();
    }
    close(pair[0]);
    waitpid(child, nullptr, 0);
}

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// The raw ping-pong again, as an echo child kept for the whole program, so
// that other benchmarks can interleave one raw round trip with each of their
// own calls: both then run under the same load, and their ratio holds even on
// a busy machine where figures taken a minute apart do not.
class TPBenchRawEcho {
public:
    TPBenchRawEcho() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        child_ = fork();
        if (child_ == 0) {
            close(pair[0]);
            char buffer[256];
            for (;;) {
                ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
                if (n <= 0) _exit(0);
                if (send(pair[1], buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
            }
        }
        close(pair[1]);
        fd_ = pair[0];
    }
    ~TPBenchRawEcho() {
        close(fd_);
        waitpid(child_, nullptr, 0);
    }
    bool roundTrip() {
        char message[64] = "ping";
        char reply[256];
        return send(fd_, message, sizeof message, MSG_NOSIGNAL) == sizeof message && recv(fd_, reply, sizeof reply, 0) > 0;
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

// Alternates one `first()` with one `second()` (each true on success) and
// reports the median of each (<firstName>_ns, <secondName>_ns), their ratio
// (<secondName>_per_<firstName>) and the median of the ratios of each
// adjacent pair (..._paired), which holds better while the machine's load
// changes during the run.
template <class First, class Second>
void TPBenchAlternate(benchmark::State& state, const std::string& firstName, First&& first,
                      const std::string& secondName, Second&& second) {
    std::vector<double> a, b;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!first()) state.SkipWithError((firstName + " failed").c_str());
        auto t1 = Clock::now();
        if (!second()) state.SkipWithError((secondName + " failed").c_str());
        auto t2 = Clock::now();
        a.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    auto median = [](std::vector<double>& v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> paired(a.size());
    for (size_t i = 0; i < a.size(); ++i) paired[i] = a[i] > 0 ? b[i] / a[i] : 0;
    double ma = median(a), mb = median(b);
    state.counters[firstName + "_ns"] = ma;
    state.counters[secondName + "_ns"] = mb;
    state.counters[secondName + "_per_" + firstName] = ma > 0 ? mb / ma : 0;
    state.counters[secondName + "_per_" + firstName + "_paired"] = median(paired);
}

// One raw round trip beside each `call()`: raw_ns, ours_ns, ours_per_raw.
template <class Call>
void TPBenchSideBySideWithRaw(benchmark::State& state, Call&& call) {
    static TPBenchRawEcho* echo = new TPBenchRawEcho();  // lives until exit, like the program's other children
    TPBenchAlternate(state, "raw", [] { return echo->roundTrip(); }, "ours", call);
}
