#include "System/IPC/TPIPCPaths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "System/Value/TPValue.h"

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string TPIPCRuntimeDirectory(bool privileged) {
    if (privileged) {
        std::string dir = environment("TERRAPOS_SYSTEM_RUNTIME_DIR");
        return dir.empty() ? std::string("/run/terrapos") : dir;
    }
    std::string xdg = environment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/terrapos";
    return "/tmp/terrapos-" + std::to_string(static_cast<unsigned long>(getuid()));
}

std::string TPIPCNotificationDirectory(bool privileged) { return TPIPCRuntimeDirectory(privileged) + "/notify"; }

bool TPIPCIsValidName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return TPIsValidUTF8(name);
}

std::string TPIPCServicePath(std::string_view name, bool privileged) {
    if (!TPIPCIsValidName(name)) return {};
    std::string path = TPIPCRuntimeDirectory(privileged) + "/" + std::string(name);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
    return path;
}

bool TPIPCEnsureDirectory(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    std::string parent = parentOf(path);
    if (parent != path && !TPIPCEnsureDirectory(parent, mode)) return false;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return true;
}

bool TPIPCIsTrustedOwner(uid_t uid, bool privileged) {
    if (uid == 0 || uid == getuid()) return true;
    if (privileged) {
        std::string daemon = environment("TERRAPOS_DAEMON_UID");
        if (!daemon.empty()) {
            char* end = nullptr;
            unsigned long v = std::strtoul(daemon.c_str(), &end, 10);
            if (end && *end == '\0' && v == uid) return true;
        }
    }
    return false;
}

bool TPIPCCheckServiceSocket(const std::string& path, bool privileged, std::string& why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        int saved = errno;
        why = saved == ENOENT ? "no such service" : "cannot examine the service socket";
        errno = saved;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "the service path is a symbolic link";
        errno = EPERM;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        why = "the service path is not a socket";
        errno = EPERM;
        return false;
    }
    if (!TPIPCIsTrustedOwner(st.st_uid, privileged)) {
        why = "the service socket is owned by an untrusted user";
        errno = EPERM;
        return false;
    }
    if (!TPIPCIsSafeServiceDirectory(parentOf(path))) {
        why = errno == EPERM ? "the service directory is world-writable without the sticky bit"
                             : "cannot examine the service directory";
        return false;
    }
    return true;
}

bool TPIPCIsSafeServiceDirectory(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        errno = EPERM;
        return false;
    }
    return true;
}
