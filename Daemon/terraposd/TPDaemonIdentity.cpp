#include "Daemon/terraposd/TPDaemonIdentity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold spaces
// and parentheses, so the fields are counted from its last ')'.
uint64_t startTimeOf(pid_t pid) {
    int fd = open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    const char* p = std::strrchr(buffer, ')');
    if (!p) return 0;
    ++p;
    // After ')' come field 3 (state) ... field 22 (starttime).
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (!*p) return 0;
    }
    while (*p == ' ') ++p;
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    return end == p ? 0 : static_cast<uint64_t>(value);
}

bool isDigits(const std::string& s, size_t end) {
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Whether `key` already reads as a scoped key ("<digits>:…").
bool looksScoped(const std::string& key) {
    size_t colon = key.find(':');
    return colon != std::string::npos && isDigits(key, colon);
}
}  // namespace

TPDaemonPeerProcess TPDaemonSnapshotPeer(pid_t pid) {
    TPDaemonPeerProcess out;
    if (pid <= 0) return out;
    struct stat image;
    uint64_t before = startTimeOf(pid);
    if (before == 0 || stat(procPath(pid, "exe").c_str(), &image) != 0) return out;
    // Both reads must concern the same process.
    if (startTimeOf(pid) != before) return out;
    out.pid = pid;
    out.startTime = before;
    out.device = image.st_dev;
    out.inode = image.st_ino;
    return out;
}

std::string TPDaemonPeerExecutable(const TPDaemonPeerProcess& peer, std::string* errorOut) {
    auto fail = [&](const char* text) {
        if (errorOut) *errorOut = text;
        return std::string();
    };
    if (!peer.valid()) return fail("the process could not be read when it connected");
    if (startTimeOf(peer.pid) != peer.startTime) return fail("the process that connected has gone");
    char buffer[4096];
    ssize_t n = readlink(procPath(peer.pid, "exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return fail("the executable cannot be read");
    std::string path(buffer, static_cast<size_t>(n));
    if (path.empty() || path[0] != '/') return fail("the executable has no path");
    struct stat image, file;
    if (stat(procPath(peer.pid, "exe").c_str(), &image) != 0) return fail("the executable cannot be read");
    if (image.st_dev != peer.device || image.st_ino != peer.inode)
        return fail("the process runs another executable than when it connected");
    // A deleted or replaced file reads as "<path> (deleted)" or as another
    // inode at the path; either fails here.
    if (stat(path.c_str(), &file) != 0 || file.st_dev != image.st_dev || file.st_ino != image.st_ino)
        return fail("the file at the executable's path is not the running program");
    // The path was read from the process that connected, not from one that
    // took its pid meanwhile.
    if (startTimeOf(peer.pid) != peer.startTime) return fail("the process that connected has gone");
    return path;
}

std::string TPDaemonScopedKey(uid_t uid, const std::string& key) {
    if (key.empty()) return key;
    // A key of the daemon's own uid that happens to read as scoped is scoped
    // explicitly, so that it never names another uid's entry.
    if (uid == geteuid() && !looksScoped(key)) return key;
    return std::to_string(static_cast<unsigned long>(uid)) + ":" + key;
}

bool TPDaemonUnscopeKey(const std::string& scoped, uid_t& uid, std::string& key) {
    if (scoped.empty()) return false;
    if (!looksScoped(scoped)) {
        uid = geteuid();
        key = scoped;
        return true;
    }
    size_t colon = scoped.find(':');
    errno = 0;
    unsigned long value = std::strtoul(scoped.substr(0, colon).c_str(), nullptr, 10);
    if (errno != 0 || value > static_cast<unsigned long>(static_cast<uid_t>(-1))) return false;
    uid = static_cast<uid_t>(value);
    key = scoped.substr(colon + 1);
    return true;
}
