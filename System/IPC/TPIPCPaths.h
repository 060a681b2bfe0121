// Where named services and notifications live, and whether a service socket
// may be trusted.
//
// Privileged (system-wide) services are sockets in $TERRAPOS_SYSTEM_RUNTIME_DIR
// (default /run/terrapos); per-user ones in $XDG_RUNTIME_DIR/terrapos (when
// unset: /tmp/terrapos-<uid>). A service named N is the socket <dir>/N;
// the notification named N is the file <dir>/notify/N.
//
// Thread rule: every function here may be called from any thread; the
// environment is read on each call.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// The directory of privileged or per-user services.
std::string TPIPCRuntimeDirectory(bool privileged);
// The notification directory under it.
std::string TPIPCNotificationDirectory(bool privileged);

// A name that stays inside its directory: 1 to 255 bytes of valid UTF-8,
// no '/', not "." or "..", no control characters.
bool TPIPCIsValidName(std::string_view name);

// The socket path of a service; empty when the name is not valid or the path
// does not fit a socket address.
std::string TPIPCServicePath(std::string_view name, bool privileged);

// Creates `path` and its missing parents with `mode` (existing ones are left
// as they are). False with errno set on failure.
bool TPIPCEnsureDirectory(const std::string& path, mode_t mode);

// Whether a service socket owned by (or a service process running as) `uid`
// may be trusted: root, the current user, and for privileged services also
// the daemon user named by $TERRAPOS_DAEMON_UID.
bool TPIPCIsTrustedOwner(uid_t uid, bool privileged);

// Whether services may live in `dir`: it is not world-writable, or it is
// sticky (so nobody else can replace a socket in it). False with errno set
// when it cannot be examined.
bool TPIPCIsSafeServiceDirectory(const std::string& dir);

// Checks a service socket before connecting to it: not a symlink, a socket,
// owned by a trusted user, in a directory that is not world-writable unless
// sticky. On failure `why` says which check failed (and errno is ENOENT when
// the socket does not exist at all).
bool TPIPCCheckServiceSocket(const std::string& path, bool privileged, std::string& why);
