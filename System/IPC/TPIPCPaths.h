// Where named services and notifications live, and whether a service socket
// may be trusted.
//
// The path rule (the one place it is written down):
//  - Privileged (system-wide) services are sockets in
//    $TERRAPOS_SYSTEM_RUNTIME_DIR (default /run/terrapos), the system
//    instance's directory. When that does not exist and the per-user
//    instance's directory $XDG_RUNTIME_DIR/terrapos does, they are looked for
//    there instead, so that one client finds whichever instance runs. (A
//    daemon creates its directory before it offers anything, so it never
//    falls back.)
//  - Per-user services are in $XDG_RUNTIME_DIR/terrapos. Without
//    XDG_RUNTIME_DIR, root and the owner of the privileged directory (the
//    system instance's own user) use the privileged directory; anyone else
//    has no per-user directory (an empty path, errno ENOENT) and every
//    service call on it fails with that reason.
//  - A per-user daemon instance serves both kinds from
//    $XDG_RUNTIME_DIR/terrapos.
// A service named N is the socket <dir>/N; the notification named N is the
// file <dir>/notify/N.
//
// Trust: a client accepts a privileged service run by root, by itself, by
// $TERRAPOS_DAEMON_UID, or by the owner of the privileged directory when only
// root can have given it that owner (see TPIPCServiceDirectoryOwner).
//
// Thread rule: every function here may be called from any thread; the
// environment is read on each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// $TERRAPOS_SYSTEM_RUNTIME_DIR, or /run/terrapos: the system instance's
// directory, whether it exists or not.
std::string TPIPCConfiguredSystemRuntimeDirectory();
// The directory of privileged or per-user services; empty (errno ENOENT)
// when there is no per-user directory.
std::string TPIPCRuntimeDirectory(bool privileged);
// Why TPIPCRuntimeDirectory(privileged) is empty ("" when it is not).
std::string TPIPCRuntimeDirectoryProblem(bool privileged);
// The notification directory under it (empty with it).
std::string TPIPCNotificationDirectory(bool privileged);

// A name that stays inside its directory: 1 to 255 bytes of valid UTF-8,
// no '/', not "." or "..", no control characters.
bool TPIPCIsValidName(std::string_view name);

// The socket path of a service; empty when the name is not valid, there is
// no directory for it, or the path does not fit a socket address.
std::string TPIPCServicePath(std::string_view name, bool privileged);

// Creates `path` and its missing parents with `mode` (existing ones are left
// as they are). False with errno set on failure.
bool TPIPCEnsureDirectory(const std::string& path, mode_t mode);

// The same for a service or notification directory, which is only accepted
// when no component of the absolute `path` is a symbolic link and every
// existing one is owned by root, by the current user or, for a privileged
// directory, by its trusted owner (TPIPCServiceDirectoryOwner). False with
// errno (ELOOP for a link, EPERM for a foreign owner) and `errorOut` on failure.
bool TPIPCEnsureRuntimeDirectory(const std::string& path, mode_t mode, bool privileged, std::string* errorOut);

// The owner of the privileged service directory when that owner can only
// have been set by root: the directory is not writable by group or others,
// and every directory above it (after resolving links) is owned by root and
// not writable by group or others -- except that a directory higher than the
// parent may be sticky. Nothing when the directory is owned by root, missing,
// or fails a check.
std::optional<uid_t> TPIPCServiceDirectoryOwner();

// Whether a service socket owned by (or a service process running as) `uid`
// may be trusted: root, the current user, and for privileged services also
// the daemon user named by $TERRAPOS_DAEMON_UID and the trusted owner of the
// privileged directory.
bool TPIPCIsTrustedOwner(uid_t uid, bool privileged);

// Whether services may live in `dir`: it is not world-writable, or it is
// sticky (so nobody else can replace a socket in it). False with errno set
// when it cannot be examined.
bool TPIPCIsSafeServiceDirectory(const std::string& dir);

// Checks a service socket before connecting to it: not a symlink, a socket,
// owned by a trusted user, in a directory that is not world-writable unless
// sticky. On failure `errorOut` says which check failed (and errno is ENOENT when
// the socket does not exist at all).
bool TPIPCCheckServiceSocket(const std::string& path, bool privileged, std::string* errorOut);
