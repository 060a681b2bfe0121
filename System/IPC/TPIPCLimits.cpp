/*
 * Counts connections, descriptors in flight and bytes of unfinished frames, in total and per uid,
 * and refuses what would pass a limit. What an admit or hold call adds stays counted until the
 * matching release; a refusal leaves the counts as they were. Connections and descriptors draw on
 * one capacity derived from the process's descriptor limit, while bytes have fixed caps. One mutex
 * guards the counts, and it is dropped before a refusal goes to noteHit(), which takes it again.
 */
#include "System/IPC/TPIPCLimits.h"

#include <sys/resource.h>

#include <algorithm>

#include "System/IPC/TPIPCLog.h"

const char* TPPeerLimitName(TPPeerLimit limit) {
    switch (limit) {
        case TPPeerLimit::ConnectionsPerUid: return "connections per uid";
        case TPPeerLimit::Connections: return "connections";
        case TPPeerLimit::DescriptorsPerUid: return "descriptors in flight per uid";
        case TPPeerLimit::Descriptors: return "descriptors in flight";
        case TPPeerLimit::UnfinishedBytesPerUid: return "bytes of unfinished frames per uid";
        case TPPeerLimit::UnfinishedBytes: return "bytes of unfinished frames";
        case TPPeerLimit::IdleTimeout: return "idle time-out";
        case TPPeerLimit::FrameTimeout: return "frame time-out";
        case TPPeerLimit::MessageRate: return "message rate";
        case TPPeerLimit::QueueLength: return "queued messages";
        case TPPeerLimit::RepliesPerUid: return "unread replies per uid";
        case TPPeerLimit::Replies: return "unread replies";
        case TPPeerLimit::ReplyTimeout: return "reply time-out";
        // Listed in place of a default case, so that a compiler can warn when a new limit has no
        // name here.
        case TPPeerLimit::kCount: break;
    }
    return "limit";
}

TPPeerAccount& TPPeerAccount::shared() {
    static auto* account = new TPPeerAccount();
    return *account;
}

size_t TPPeerAccount::capacityLocked() const {
    // Zero means no test override, and the process's own limit is read afresh on each call.
    size_t limit = testLimit_;
    if (limit == 0) {
        rlimit r{};
        // The soft limit counts; if it is unlimited or cannot be read, a fixed figure stands in.
        limit = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<size_t>(r.rlim_cur)
                                                                                  : 1u << 20;
    }
    // Part of the limit stays free for the rest of the process. With a limit of 1024 an eighth is
    // 128, which leaves 896 unless kMinDescriptorReserve is larger. If the reserve reaches the
    // limit, the result is 0 rather than a wrapped unsigned value.
    const size_t reserve = std::max(kMinDescriptorReserve, limit / 8);
    return limit > reserve ? limit - reserve : 0;
}

size_t TPPeerAccount::perUidCapacityLocked() const {
    // One uid may take half, so 448 of 896. On a small limit the floor can exceed the total
    // capacity, but admitConnection() checks the total first.
    return std::max(kMinConnectionsPerUid, capacityLocked() / 2);
}

void TPPeerAccount::noteHit(TPPeerLimit limit, uid_t uid) {
    bool first;
    {
        TPLockGuard lock(mutex_);
        // The old value is compared, so just the hit that moves the count from 0 to 1 is logged.
        first = hits_[static_cast<size_t>(limit)]++ == 0;
    }
    // Once per limit: a flood of refusals must not become a flood of lines.
    if (first)
        TPIPCLog(TPSystemLogType::Error, "IPC: limit reached: %s (uid %u); further hits are not logged",
                 TPPeerLimitName(limit), static_cast<unsigned>(uid));
}

uint64_t TPPeerAccount::hits(TPPeerLimit limit) const {
    TPLockGuard lock(mutex_);
    return hits_[static_cast<size_t>(limit)];
}

bool TPPeerAccount::admitConnection(uid_t uid) {
    TPPeerLimit hit;
    {
        TPLockGuard lock(mutex_);
        // The lookup creates an entry for a new uid; on refusal eraseIfEmptyLocked() takes it out
        // again, so refused uids do not pile up in the map.
        PerUid& mine = perUid_[uid];
        // Descriptors in flight use up room for connections too. At a capacity of 896, a sum of
        // 895 admits one more and 896 refuses.
        if (connections_ + descriptors_ >= capacityLocked()) {
            hit = TPPeerLimit::Connections;
        } else if (mine.connections >= perUidCapacityLocked()) {
            hit = TPPeerLimit::ConnectionsPerUid;
        } else {
            ++mine.connections;
            ++connections_;
            return true;
        }
        eraseIfEmptyLocked(uid);
    }
    noteHit(hit, uid);
    return false;
}

void TPPeerAccount::releaseConnection(uid_t uid) {
    TPLockGuard lock(mutex_);
    auto it = perUid_.find(uid);
    // A release with nothing counted is ignored, which keeps the unsigned counts from wrapping
    // below zero.
    if (it == perUid_.end() || it->second.connections == 0) return;
    --it->second.connections;
    --connections_;
    eraseIfEmptyLocked(uid);
}

bool TPPeerAccount::holdDescriptors(uid_t uid, size_t count) {
    if (count == 0) return true;
    TPPeerLimit hit;
    {
        TPLockGuard lock(mutex_);
        PerUid& mine = perUid_[uid];
        // The whole count is taken or none of it. With 880 of 896 in use, 16 more pass this
        // capacity check and 17 do not.
        if (descriptors_ + count > kMaxDescriptors || connections_ + descriptors_ + count > capacityLocked()) {
            hit = TPPeerLimit::Descriptors;
        } else if (mine.descriptors + count > kMaxDescriptorsPerUid) {
            hit = TPPeerLimit::DescriptorsPerUid;
        } else {
            mine.descriptors += count;
            descriptors_ += count;
            return true;
        }
        eraseIfEmptyLocked(uid);
    }
    noteHit(hit, uid);
    return false;
}

void TPPeerAccount::releaseDescriptors(uid_t uid, size_t count) {
    TPLockGuard lock(mutex_);
    auto it = perUid_.find(uid);
    if (it == perUid_.end()) return;
    // Cut to what this uid holds, so the total drops by the same amount and stays the sum of the
    // per-uid counts.
    count = std::min(count, it->second.descriptors);
    it->second.descriptors -= count;
    descriptors_ -= count;
    eraseIfEmptyLocked(uid);
}

bool TPPeerAccount::holdBytes(uid_t uid, size_t bytes) {
    if (bytes == 0) return true;
    TPPeerLimit hit;
    {
        TPLockGuard lock(mutex_);
        PerUid& mine = perUid_[uid];
        if (bytes_ + bytes > kMaxUnfinishedBytes) {
            hit = TPPeerLimit::UnfinishedBytes;
        } else if (mine.bytes + bytes > kMaxUnfinishedBytesPerUid) {
            hit = TPPeerLimit::UnfinishedBytesPerUid;
        } else {
            mine.bytes += bytes;
            bytes_ += bytes;
            return true;
        }
        eraseIfEmptyLocked(uid);
    }
    noteHit(hit, uid);
    return false;
}

void TPPeerAccount::releaseBytes(uid_t uid, size_t bytes) {
    TPLockGuard lock(mutex_);
    auto it = perUid_.find(uid);
    if (it == perUid_.end()) return;
    bytes = std::min(bytes, it->second.bytes);
    it->second.bytes -= bytes;
    bytes_ -= bytes;
    eraseIfEmptyLocked(uid);
}

// The entry goes once all three counts are zero. A reference into the map for this uid must not be
// used after the call.
void TPPeerAccount::eraseIfEmptyLocked(uid_t uid) {
    auto it = perUid_.find(uid);
    if (it != perUid_.end() && it->second.connections == 0 && it->second.descriptors == 0 && it->second.bytes == 0)
        perUid_.erase(it);
}

size_t TPPeerAccount::connectionCapacity() const {
    TPLockGuard lock(mutex_);
    return capacityLocked();
}

size_t TPPeerAccount::connectionsPerUidCapacity() const {
    TPLockGuard lock(mutex_);
    return perUidCapacityLocked();
}

size_t TPPeerAccount::connections() const {
    TPLockGuard lock(mutex_);
    return connections_;
}

void TPPeerAccount::setDescriptorLimitForTesting(size_t limit) {
    TPLockGuard lock(mutex_);
    // Applies to later checks; connections already admitted stay counted even if they exceed the
    // new capacity.
    testLimit_ = limit;
}
