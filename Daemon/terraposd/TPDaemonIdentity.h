// Who a client of the daemon is: the uid its connection's credentials give
// and the bundle it is filed under (the identifier it registered with, else a
// path). Everything the daemon keeps for a client (authorization, service
// records, regions) belongs to the pair (uid, identity); a client of another
// uid that claims the same identifier reaches other entries.
//
// A client that names no bundle is its executable. The path comes from the
// kernel (/proc/<pid>/exe) and is checked so that a peer cannot pass for
// another program:
//   - the process must still be the one that connected: its start time is
//     taken when the connection is accepted and compared at every lookup, so
//     a pid that was freed and reused by another program is refused;
//   - the executable must be the one the process ran when it connected (the
//     inode of /proc/<pid>/exe is taken then too), so a peer that connects
//     and then executes another program is refused;
//   - the file now at the path must be the running image (same device and
//     inode), so a program renamed over another's path, or one whose file
//     was replaced or deleted, is refused.
// What remains is a peer that passes its connected socket to another process;
// the daemon cannot see that on this platform and files such a client under
// the program that connected.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct TPDaemonIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    std::string identifier;  // bundle identifier, may be empty
    std::string path;        // bundle or executable path, may be empty

    bool named() const { return !identifier.empty() || !path.empty(); }
};

// What the daemon notes of a peer process when it connects.
struct TPDaemonPeerProcess {
    pid_t pid = 0;
    uint64_t startTime = 0;  // clock ticks after boot (/proc/<pid>/stat field 22); 0 unknown
    dev_t device = 0;        // the running executable's device and inode
    ino_t inode = 0;
    bool valid() const { return pid > 0 && startTime != 0 && inode != 0; }
};

// Reads the process's start time and running image; !valid() when the
// process cannot be read.
TPDaemonPeerProcess TPDaemonSnapshotPeer(pid_t pid);

// The checked executable path of `peer` (see above); empty with `errorOut` when
// any check fails.
std::string TPDaemonPeerExecutable(const TPDaemonPeerProcess& peer, std::string* errorOut = nullptr);

// The key under which the daemon files `key` (an identifier or an entry key)
// for `uid`: the key itself for the daemon's own uid (so files written before
// keys were scoped keep their meaning), "<uid>:" + key for any other uid.
// Empty for an empty key.
std::string TPDaemonScopedKey(uid_t uid, const std::string& key);
// The uid a scoped key belongs to and the key without its scope.
bool TPDaemonUnscopeKey(const std::string& scoped, uid_t& uid, std::string& key);
