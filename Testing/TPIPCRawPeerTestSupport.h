// Test support: a raw peer of the message-dictionary IPC, for tests that
// send what our own encoder never would (bad frames, stalled frames, floods
// of descriptors) over a plain socket.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "System/IPC/TPIPCFrame.h"

namespace tp_ipc_raw {

inline std::vector<uint8_t> header(uint16_t flags, uint64_t id, uint64_t replyTo, uint32_t bodyLength, uint32_t fdCount,
                            uint32_t magic = kTPIPCFrameMagic, uint16_t version = kTPIPCFrameVersion) {
    TPIPCFrameHeader h{magic, version, flags, id, replyTo, bodyLength, fdCount};
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// A frame around a hand-written body.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& body, uint32_t fdCount = 0, uint16_t flags = 0,
                           uint64_t replyTo = 0, uint64_t id = 1) {
    auto out = header(flags, id, replyTo, static_cast<uint32_t>(body.size()), fdCount);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// {"k": <value bytes>}
inline std::vector<uint8_t> oneEntry(const std::vector<uint8_t>& value) {
    return cat({bytes({0x08}), u32(1), u32(1), bytes({'k'}), value});
}
inline const std::vector<uint8_t> kEmptyDictionary = cat({bytes({0x08}), u32(0)});
// {"k": true}
inline const std::vector<uint8_t> kTrueEntry = oneEntry(bytes({0x05, 1}));

// The descriptors the hostile peers pass are memfds of this name, so a test
// can tell whether any of them is still open in the process.
inline constexpr const char* kMarkerName = "tp-hostile-marker";

inline int openMarkers() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char target[256];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strstr(target, kMarkerName)) ++count;
        }
        closedir(dir);
    }
    return count;
}

// Sends `data` with `fds` marker descriptors attached (our copies are closed
// again here, so only what the receiver keeps stays open).
inline bool sendRaw(int fd, const std::vector<uint8_t>& data, size_t fds) {
    std::vector<int> markers;
    for (size_t i = 0; i < fds; ++i) markers.push_back(memfd_create(kMarkerName, MFD_CLOEXEC));
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds ? fds : 1)));
    if (fds) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds);
        std::memcpy(CMSG_DATA(c), markers.data(), sizeof(int) * fds);
    }
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    for (int f : markers) close(f);
    return n == static_cast<ssize_t>(data.size());
}

inline int rawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the other side closed `fd` within `seconds`.
inline bool closedByPeer(int fd, double seconds = 5.0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 50) > 0) {
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

// Reads exactly `n` bytes within `seconds`.
inline bool readExactly(int fd, void* out, size_t n, double seconds = 5.0) {
    auto* p = static_cast<uint8_t*>(out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t done = 0;
    while (done < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t r = recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// A frame as a raw peer read it; `body` is null when it did not decode.
struct ReadFrame {
    TPIPCFrameHeader header;
    TPDictionaryRef body;
};

// Reads and decodes the frames that arrive on `fd` until none has come for
// `quiet` seconds (or the peer closed, or a header does not parse).
inline std::vector<ReadFrame> readFramesUntilQuiet(int fd, double quiet = 0.5) {
    std::vector<uint8_t> in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet * 1000)) <= 0) break;
        uint8_t buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
    }
    std::vector<ReadFrame> frames;
    for (size_t at = 0; at + sizeof(TPIPCFrameHeader) <= in.size();) {
        ReadFrame frame;
        if (TPIPCParseHeader(in.data() + at, frame.header) != TPIPCFrameError::None) break;
        if (at + sizeof frame.header + frame.header.bodyLength > in.size()) break;
        if (TPIPCDecodeBody(in.data() + at + sizeof frame.header, frame.header.bodyLength, {}, frame.body) !=
            TPIPCFrameError::None)
            frame.body = nullptr;
        at += sizeof frame.header + frame.header.bodyLength;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace tp_ipc_raw
