// What peers of this process's services may hold, per peer uid and overall:
// one account shared by every IPC listener and port server, so that no
// single user can take the connections, descriptors or buffer memory that
// other users need, and the process keeps a reserve of descriptors for its
// own work (state files, sources, replies).
//
// Limits (see the constants): connections per uid and overall, descriptors
// received but not yet handed to a message, and bytes of frames announced
// but not yet complete. A request past a limit is refused; the caller drops
// the peer or the connection attempt. Each limit is logged once per process
// when first hit, and counted (hits()) for tests and status.
//
// The overall connection limit follows RLIMIT_NOFILE: connections plus
// descriptors in flight stay below the soft limit minus the reserve.
//
// Thread rule: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <sys/types.h>

#include "System/Base/TPThreadAnnotations.h"

enum class TPPeerLimit {
    ConnectionsPerUid,
    Connections,
    DescriptorsPerUid,
    Descriptors,
    UnfinishedBytesPerUid,
    UnfinishedBytes,
    IdleTimeout,         // a connection that never sent a whole message
    FrameTimeout,        // a frame (or its header) not completed in time
    MessageRate,         // reading paused until the peer's rate falls
    QueueLength,         // messages to a peer that does not read them, past the send bound
    RepliesPerUid,       // replies waiting for a peer that does not read them
    Replies,
    ReplyTimeout,        // a reply dropped after waiting for its reader
    kCount
};

// Stable text for logs ("connections per uid", …).
const char* TPPeerLimitName(TPPeerLimit limit);

class TPPeerAccount {
public:
    // Descriptors kept free for the process's own work: at least this many,
    // or an eighth of the descriptor limit when that is more.
    static constexpr size_t kMinDescriptorReserve = 64;
    // One uid may hold at most half of the connection capacity, and never
    // fewer than this many connections.
    static constexpr size_t kMinConnectionsPerUid = 64;
    static constexpr size_t kMaxDescriptorsPerUid = 64;
    static constexpr size_t kMaxDescriptors = 256;
    static constexpr size_t kMaxUnfinishedBytesPerUid = 48u << 20;
    static constexpr size_t kMaxUnfinishedBytes = 128u << 20;

    static TPPeerAccount& shared();

    // Connections: false (logged once) when `uid` or the process is at its
    // limit; every true is matched by one releaseConnection.
    bool admitConnection(uid_t uid);
    void releaseConnection(uid_t uid);
    // Descriptors received from `uid` and not yet handed on.
    bool holdDescriptors(uid_t uid, size_t count);
    void releaseDescriptors(uid_t uid, size_t count);
    // Bytes of an incomplete frame of `uid`.
    bool holdBytes(uid_t uid, size_t bytes);
    void releaseBytes(uid_t uid, size_t bytes);

    // Counts (and logs the first) hit of `limit`; `uid` goes into the log line.
    void noteHit(TPPeerLimit limit, uid_t uid);
    uint64_t hits(TPPeerLimit limit) const;

    // The current capacities, from RLIMIT_NOFILE.
    size_t connectionCapacity() const;
    size_t connectionsPerUidCapacity() const;
    size_t connections() const;

    // For tests: a descriptor limit to use instead of RLIMIT_NOFILE (0: the real one).
    void setDescriptorLimitForTesting(size_t limit);

private:
    TPPeerAccount() = default;
    struct PerUid {
        size_t connections = 0;
        size_t descriptors = 0;
        size_t bytes = 0;
    };
    size_t capacityLocked() const TP_REQUIRES(mutex_);
    size_t perUidCapacityLocked() const TP_REQUIRES(mutex_);
    void eraseIfEmptyLocked(uid_t uid) TP_REQUIRES(mutex_);

    mutable TPStdMutex mutex_;
    std::map<uid_t, PerUid> perUid_ TP_GUARDED_BY(mutex_);
    size_t connections_ TP_GUARDED_BY(mutex_) = 0;
    size_t descriptors_ TP_GUARDED_BY(mutex_) = 0;
    size_t bytes_ TP_GUARDED_BY(mutex_) = 0;
    uint64_t hits_[static_cast<size_t>(TPPeerLimit::kCount)] TP_GUARDED_BY(mutex_) = {};
    size_t testLimit_ TP_GUARDED_BY(mutex_) = 0;
};
