// Runs a piece of a test as another user: in a forked child that drops to
// `uid` (and the same gid, no supplementary groups) before `body`. Only root
// can; TPTestCanSwitchUser() tells whether the calling test may.
#pragma once

#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

// The unprivileged user tests drop to.
inline constexpr uid_t kTPTestNobodyUid = 65534;

inline bool TPTestCanSwitchUser() { return geteuid() == 0; }

// The child's exit status (body()'s result; 125 when it could not switch),
// or -1 when it died of a signal.
inline int TPTestRunAs(uid_t uid, const std::function<int()>& body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
