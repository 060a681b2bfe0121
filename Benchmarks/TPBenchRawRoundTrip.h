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
