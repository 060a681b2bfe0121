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

// Alternates one raw round trip with one `call()` (true on success) and
// reports the median of each (raw_ns, ours_ns) and their ratio (ours_per_raw).
template <class Call>
void TPBenchSideBySideWithRaw(benchmark::State& state, Call&& call) {
    static TPBenchRawEcho* echo = new TPBenchRawEcho();  // lives until exit, like the program's other children
    std::vector<double> raw, ours;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!echo->roundTrip()) state.SkipWithError("raw round trip failed");
        auto t1 = Clock::now();
        if (!call()) state.SkipWithError("call failed");
        auto t2 = Clock::now();
        raw.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        ours.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    auto median = [](std::vector<double>& v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    double r = median(raw), o = median(ours);
    state.counters["raw_ns"] = r;
    state.counters["ours_ns"] = o;
    state.counters["ours_per_raw"] = r > 0 ? o / r : 0;
}
