// A real gpsd for tests: the test serves an NMEA log over loopback TCP
// (TPTestNMEAServer) and starts Debian's gpsd in the foreground on a loopback
// port reading it as a "tcp://" source (TPTestGpsd), with its control socket
// in the test's own directory. Only loopback addresses are used.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

inline constexpr const char* kTPTestGpsdPath = "/usr/sbin/gpsd";

// A listening loopback TCP socket on a free port (written to `port`); -1 on failure.
inline int TPTestListenLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

inline uint16_t TPTestFreeLoopbackPort() {
    uint16_t port = 0;
    int fd = TPTestListenLoopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

inline bool TPTestCanConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Serves the epochs (the sentences of one time each) to whoever connects,
// one every `interval`, over and over, until destroyed; a new connection
// after the old one broke gets the log from the start.
class TPTestNMEAServer {
public:
    TPTestNMEAServer(std::vector<std::string> epochs, std::chrono::milliseconds interval)
        : epochs_(std::move(epochs)), interval_(interval) {
        fd_ = TPTestListenLoopback(port_);
        if (fd_ >= 0 && !epochs_.empty()) thread_ = std::thread([this] { run(); });
    }
    ~TPTestNMEAServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    TPTestNMEAServer(const TPTestNMEAServer&) = delete;
    TPTestNMEAServer& operator=(const TPTestNMEAServer&) = delete;
    uint16_t port() const { return port_; }
    bool ok() const { return fd_ >= 0; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            for (size_t i = 0; !stop_; i = (i + 1) % epochs_.size()) {
                const std::string& e = epochs_[i];
                if (::send(c, e.data(), e.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(e.size())) break;
                std::this_thread::sleep_for(interval_);
            }
            ::close(c);
        }
    }
    const std::vector<std::string> epochs_;
    const std::chrono::milliseconds interval_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One gpsd process in the foreground on loopback port `port`, reading
// `device` (e.g. "tcp://127.0.0.1:N"); ended by its pid.
class TPTestGpsd {
public:
    TPTestGpsd(uint16_t port, const std::string& controlSocket, const std::string& device) : port_(port) {
        const std::string portText = std::to_string(port);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            execl(kTPTestGpsdPath, kTPTestGpsdPath, "-N", "-n", "-S", portText.c_str(), "-F", controlSocket.c_str(),
                  device.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TPTestGpsd() { kill(); }
    TPTestGpsd(const TPTestGpsd&) = delete;
    TPTestGpsd& operator=(const TPTestGpsd&) = delete;

    // Waits until gpsd accepts clients; false when it exited or did not
    // within `seconds`.
    bool ready(double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (TPTestCanConnect(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};
