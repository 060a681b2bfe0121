// The D-Bus yardstick for the IPC round trip: a private dbus-daemon and an
// echo service on it in a second process, both written with sd-bus. A method
// call from this process goes client -> bus -> service -> bus -> client, the
// way a desktop service is usually reached.
//
// The service is the benchmark program run again with TP_BENCH_SDBUS_ECHO
// set to the bus address (a fresh process, as for the message-dictionary echo
// server); the launcher below turns that run into the service before main.
#pragma once

#ifdef TP_HAVE_SDBUS

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "Testing/TPPrivateBus.h"

constexpr const char* kTPBenchSdBusName = "org.example.BenchEcho";
constexpr const char* kTPBenchSdBusPath = "/org/example/BenchEcho";

inline int TPBenchSdBusEchoMethod(sd_bus_message* call, void*, sd_bus_error*) {
    int64_t value = 0;
    int r = sd_bus_message_read(call, "x", &value);
    if (r < 0) return r;
    return sd_bus_reply_method_return(call, "x", value);
}

inline const sd_bus_vtable kTPBenchSdBusVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "x", "x", TPBenchSdBusEchoMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A connection to the bus at `address` (not the user's or the system's bus).
inline sd_bus* TPBenchSdBusConnect(const char* address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

[[noreturn]] inline void TPBenchRunSdBusEcho(const char* address) {
    sd_bus* bus = TPBenchSdBusConnect(address);
    if (!bus) _exit(2);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus, &slot, kTPBenchSdBusPath, kTPBenchSdBusName, kTPBenchSdBusVtable, nullptr) < 0)
        _exit(3);
    if (sd_bus_request_name(bus, kTPBenchSdBusName, 0) < 0) _exit(4);
    char ready = 'r';
    if (write(STDOUT_FILENO, &ready, 1) != 1) _exit(5);
    // Serve until the parent closes our standard input.
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) _exit(6);
        pollfd polls[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                           {STDIN_FILENO, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR) _exit(7);
        if (polls[1].revents) {
            char b;
            if (read(STDIN_FILENO, &b, 1) <= 0) break;
        }
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    _exit(0);
}

struct TPBenchSdBusLauncher {
    TPBenchSdBusLauncher() {
        if (const char* address = std::getenv("TP_BENCH_SDBUS_ECHO")) TPBenchRunSdBusEcho(address);
    }
};
inline TPBenchSdBusLauncher gTPBenchSdBusLauncher;

// A private bus in a temporary directory and the echo service on it;
// both stopped and the directory removed when destroyed. ok() is false when
// either could not be started (dbus-daemon missing, say).
class TPBenchSdBusEchoProcess {
public:
    TPBenchSdBusEchoProcess() {
        char dir[] = "/tmp/tp-bench-dbus-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        bus_ = std::make_unique<TPPrivateBus>(dir_, "session");
        if (!bus_->ready()) return;
        address_ = bus_->address();

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        echoPid_ = fork();
        if (echoPid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("TP_BENCH_SDBUS_ECHO", address_.c_str(), 1);
            execl("/proc/self/exe", "bench_sdbus_echo", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toEcho_ = in[1];
        char ready = 0;
        const bool started = read(out[0], &ready, 1) == 1;
        close(out[0]);
        if (started) client_ = TPBenchSdBusConnect(address_.c_str());
    }
    ~TPBenchSdBusEchoProcess() {
        if (client_) sd_bus_flush_close_unref(client_);
        if (toEcho_ >= 0) close(toEcho_);
        int status;
        if (echoPid_ > 0) waitpid(echoPid_, &status, 0);
        bus_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TPBenchSdBusEchoProcess(const TPBenchSdBusEchoProcess&) = delete;
    TPBenchSdBusEchoProcess& operator=(const TPBenchSdBusEchoProcess&) = delete;

    bool ok() const { return client_ != nullptr; }
    // One method call and its reply; false on any failure.
    bool call(int64_t value) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(client_, kTPBenchSdBusName, kTPBenchSdBusPath, kTPBenchSdBusName, "Echo", &error,
                                   &reply, "x", value);
        int64_t echoed = -1;
        if (r >= 0) r = sd_bus_message_read(reply, "x", &echoed);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return r >= 0 && echoed == value;
    }

private:
    std::string dir_;
    std::string address_;
    std::unique_ptr<TPPrivateBus> bus_;
    pid_t echoPid_ = -1;
    int toEcho_ = -1;
    sd_bus* client_ = nullptr;
};

#endif  // TP_HAVE_SDBUS
