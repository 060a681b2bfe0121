// The message-dictionary IPC yardstick: a service in a second process that
// answers every request; its reply carries the number of messages it has
// handled, so a round trip after a one-way batch returns once all of it
// arrived.
//
// The server is the benchmark program run again with TP_BENCH_ECHO_SERVER set
// (a fresh process, so that no thread of the parent is lost in a fork); the
// launcher below turns that run into the server before main.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCListener.h"

constexpr const char* kTPBenchEchoService = "com.orvane.bench.echo";

[[noreturn]] inline void TPBenchRunEchoServer() {
    auto queue = TPDispatchQueue::create("bench.echo");
    std::atomic<uint64_t> handled{0};
    std::vector<TPIPCConnectionRef> peers;
    auto listener = TPIPCListener::create(kTPBenchEchoService, true, queue, [&](const TPIPCConnectionRef& peer) {
        peers.push_back(peer);
        peer->setEventHandler([&](const TPIPCEvent& e) {
            if (e.type != TPIPCEventType::Message) return;
            ++handled;
            if (e.reply) {
                auto reply = e.reply->createReply();
                reply->set("n", TPNumber::createUInt64(handled.load()));
                e.reply->sendReply(reply);
            }
        });
        peer->resume();
    });
    if (!listener) _exit(2);
    // Tell the parent we are ready, then serve until it closes the pipe.
    char ready = 'r';
    if (write(STDOUT_FILENO, &ready, 1) != 1) _exit(3);
    char b;
    while (read(STDIN_FILENO, &b, 1) > 0) {
    }
    listener->cancel();
    _exit(0);
}

struct TPBenchEchoLauncher {
    TPBenchEchoLauncher() {
        if (std::getenv("TP_BENCH_ECHO_SERVER")) TPBenchRunEchoServer();
    }
};
inline TPBenchEchoLauncher gTPBenchEchoLauncher;

// The echo server for one benchmark, in a private system runtime directory;
// ready when constructed, stopped and cleaned up when destroyed.
class TPBenchEchoProcess {
public:
    TPBenchEchoProcess() {
        char dir[] = "/tmp/tp-bench-echo-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        runtime_ = dir;
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", runtime_.c_str(), 1);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("TP_BENCH_ECHO_SERVER", "1", 1);
            execl("/proc/self/exe", "bench_echo_server", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        char ready = 0;
        if (read(out[0], &ready, 1) != 1) std::abort();
        close(out[0]);
    }
    ~TPBenchEchoProcess() {
        close(toChild_);
        int status;
        waitpid(pid_, &status, 0);
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
    TPBenchEchoProcess(const TPBenchEchoProcess&) = delete;
    TPBenchEchoProcess& operator=(const TPBenchEchoProcess&) = delete;

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    std::string runtime_;
};
