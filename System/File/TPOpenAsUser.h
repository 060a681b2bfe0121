// Opening a file that another local user named, with that user's rights and
// not the process's: the kernel then judges every directory on the way and
// the file itself exactly as for that user, so a privileged process never
// reads on someone's behalf what they could not read themselves.
//
// A process running as root opens through a short-lived child that takes the
// user's uid, gid and supplementary groups and hands the descriptor back over
// a socket pair. A process that is not root can only open as itself: for any
// other uid it refuses (EPERM).
//
// Thread rule: any thread. Blocks until the child has answered.
#pragma once

#include <sys/types.h>

// The descriptor (O_CLOEXEC added to `flags`), or -1 with errno set.
int TPOpenAsUser(const char* path, int flags, uid_t uid, gid_t gid);
