/*
 * Decides where service sockets live and whether the places found may be used. The directory comes
 * from two environment variables with a fixed system path as fallback, and service paths are built
 * on it once the name has passed its check. The other functions create or inspect directories and
 * sockets, comparing owners with root, the current user and, for privileged services, the owner of
 * the privileged directory. Nothing is cached between calls, so a changed environment or file
 * system shows at the next one.
 */
#include "System/IPC/TPIPCPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "System/Value/TPValue.h"

namespace {

constexpr const char kSystemRuntimeDirectory[] = "/run/terrapos";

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

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// If neither place exists the configured path is returned all the same, so the result is never
// empty and the caller can create it.
std::string privilegedDirectory() {
    std::string dir = TPIPCConfiguredSystemRuntimeDirectory();
    // No system instance, but a per-user one: its services are the ones to use.
    if (!exists(dir)) {
        std::string xdg = environment("XDG_RUNTIME_DIR");
        if (!xdg.empty() && exists(xdg + "/terrapos")) return xdg + "/terrapos";
    }
    return dir;
}

// Whether root or the owner of the privileged directory may use it as its
// per-user directory when XDG_RUNTIME_DIR is unset.
bool ownsPrivilegedDirectory() {
    if (geteuid() == 0) return true;
    struct stat st;
    return stat(privilegedDirectory().c_str(), &st) == 0 && st.st_uid == geteuid();
}

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

}  // namespace

std::string TPIPCConfiguredSystemRuntimeDirectory() {
    std::string dir = environment("TERRAPOS_SYSTEM_RUNTIME_DIR");
    return dir.empty() ? std::string(kSystemRuntimeDirectory) : dir;
}

std::string TPIPCRuntimeDirectory(bool privileged) {
    if (privileged) return privilegedDirectory();
    std::string xdg = environment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/terrapos";
    if (ownsPrivilegedDirectory()) return privilegedDirectory();
    errno = ENOENT;
    return {};
}

std::string TPIPCRuntimeDirectoryProblem(bool privileged) {
    if (!TPIPCRuntimeDirectory(privileged).empty()) return {};
    return "XDG_RUNTIME_DIR is not set, so there is no per-user service directory";
}

std::string TPIPCNotificationDirectory(bool privileged) {
    std::string dir = TPIPCRuntimeDirectory(privileged);
    return dir.empty() ? dir : dir + "/notify";
}

// Without a slash, and not "." or "..", a name is a single entry inside the service directory. The
// bytes are compared as unsigned so that those of multi-byte UTF-8 characters do not look like
// control characters; the last check judges them.
bool TPIPCIsValidName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return TPIsValidUTF8(name);
}

std::string TPIPCServicePath(std::string_view name, bool privileged) {
    if (!TPIPCIsValidName(name)) return {};
    std::string dir = TPIPCRuntimeDirectory(privileged);
    if (dir.empty()) return {};
    std::string path = dir + "/" + std::string(name);
    // sun_path has 108 bytes on Linux and one is for the NUL. In /run/terrapos, 14 bytes go to the
    // directory and slash, so a name can have at most 93 bytes there despite the 255 allowed
    // above.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
    return path;
}

// Creates missing parents first, each with `mode` less the umask; directories that exist keep
// theirs. For "/a/b/c" with only "/a" present it makes "/a/b", then "/a/b/c".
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

bool TPIPCEnsureRuntimeDirectory(const std::string& path, mode_t mode, bool privileged, std::string* errorOut) {
    auto fail = [&](int error, std::string text) {
        *errorOut = std::move(text);
        errno = error;
        return false;
    };
    if (path.empty() || path[0] != '/') return fail(EINVAL, "not an absolute path: \"" + path + "\"");
    const uid_t me = geteuid();
    std::optional<uid_t> trusted;
    bool trustedKnown = false;
    // The owner lookup walks up the directory tree, so it runs at most once per call and only when
    // needed. The separate flag exists because "no owner" is a valid answer too.
    auto acceptableOwner = [&](uid_t owner) {
        if (owner == 0 || owner == me) return true;
        if (!privileged) return false;
        if (!trustedKnown) {
            trusted = TPIPCServiceDirectoryOwner();
            trustedKnown = true;
        }
        return trusted && *trusted == owner;
    };
    // Component by component from the root, without following links, so
    // that nothing planted on the way decides where the files go.
    size_t at = 1;
    std::string current;
    // For "/run/terrapos" the loop takes "run", then "terrapos", and tests "/run" and
    // "/run/terrapos". Repeated slashes and "." add nothing.
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        std::string component = path.substr(at, next - at);
        at = next + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return fail(EINVAL, path + " has a \"..\" component");
        current += "/" + component;
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(errno, "cannot examine " + current);
            // EEXIST means another process made the entry in between. The lstat after it makes the
            // checks below judge what is really there, and only a directory made here gets its
            // mode changed.
            const bool made = mkdir(current.c_str(), mode) == 0;
            if (!made && errno != EEXIST) return fail(errno, "cannot create " + current);
            if (lstat(current.c_str(), &st) != 0) return fail(errno, "cannot examine " + current);
            // The mode asked for, whatever the umask: clients of other users
            // must be able to reach a privileged directory.
            if (made && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != mode) chmod(current.c_str(), mode);
        }
        if (S_ISLNK(st.st_mode)) return fail(ELOOP, current + " is a symbolic link");
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, current + " is not a directory");
        if (!acceptableOwner(st.st_uid))
            return fail(EPERM, current + " belongs to uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
                                   ", neither root nor this user");
    }
    return true;
}

// Gives an owner only when it is not root, the directory is closed to writes by group and others,
// and every directory above belongs to root. The callers here accept root before they ask.
std::optional<uid_t> TPIPCServiceDirectoryOwner() {
    const std::string dir = privilegedDirectory();
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) return std::nullopt;
    const std::string real(resolved);
    struct stat st;
    if (lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0 || (st.st_mode & kOthersWrite))
        return std::nullopt;
    // Every directory above: root's, and nobody else may create or rename
    // entries in it (in a sticky one, nobody may rename root's entries).
    const std::string parent = parentOf(real);
    for (std::string up = parent;; up = parentOf(up)) {
        struct stat above;
        if (lstat(up.c_str(), &above) != 0 || !S_ISDIR(above.st_mode) || above.st_uid != 0) return std::nullopt;
        const bool sticky = (above.st_mode & S_ISVTX) != 0;
        // The direct parent may not be writable by others even when sticky, as the service
        // directory is not root's entry; further up, sticky is enough. So /tmp/x gives no owner,
        // while /tmp/a/x can if /tmp/a is root's with mode 0755.
        if ((above.st_mode & kOthersWrite) && (up == parent || !sticky)) return std::nullopt;
        if (up == "/") break;
    }
    return st.st_uid;
}

bool TPIPCIsTrustedOwner(uid_t uid, bool privileged) {
    if (uid == 0 || uid == getuid()) return true;
    if (!privileged) return false;
    std::string daemon = environment("TERRAPOS_DAEMON_UID");
    if (!daemon.empty()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(daemon.c_str(), &end, 10);
        // The whole value must be a number, so "12x" matches nobody; without a match the owner of
        // the privileged directory decides below.
        if (end && *end == '\0' && v == uid) return true;
    }
    std::optional<uid_t> owner = TPIPCServiceDirectoryOwner();
    return owner && *owner == uid;
}

bool TPIPCCheckServiceSocket(const std::string& path, bool privileged, std::string* errorOut) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        int saved = errno;
        *errorOut = saved == ENOENT ? "no such service" : "cannot examine the service socket";
        errno = saved;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *errorOut = "the service path is a symbolic link";
        errno = EPERM;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *errorOut = "the service path is not a socket";
        errno = EPERM;
        return false;
    }
    if (!TPIPCIsTrustedOwner(st.st_uid, privileged)) {
        *errorOut = "the service socket is owned by an untrusted user";
        errno = EPERM;
        return false;
    }
    if (!TPIPCIsSafeServiceDirectory(parentOf(path))) {
        *errorOut = errno == EPERM ? "the service directory is world-writable without the sticky bit"
                             : "cannot examine the service directory";
        return false;
    }
    return true;
}

// Looks at the mode of this one directory. Write access for everyone needs the sticky bit, so 1777
// passes and 0777 fails with EPERM, which callers use to tell a bad mode from a failed stat.
bool TPIPCIsSafeServiceDirectory(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        errno = EPERM;
        return false;
    }
    return true;
}
