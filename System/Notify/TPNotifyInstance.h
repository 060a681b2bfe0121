// The process's one inotify instance, shared by every notification observer.
//
// The kernel limits inotify instances per user (fs.inotify.max_user_instances,
// 128 on many systems), across all of the user's processes, while a process
// may hold hundreds of observers (each client watches for its service's
// start). So the observers are members of one instance: it is opened when
// the first member joins and closed when the last one leaves. A directory
// has one watch, held by every member that watches it (counted), with the
// union of the events they asked for; each event read goes to the members
// holding its watch, a queue overflow to every member.
//
// The instance belongs to the process that opened it: in a child made by
// fork() it is forgotten without touching the kernel's watches or the I/O
// loop's registration (both shared with the parent), and the child's first
// member opens an instance of its own.
//
// Ordering: events are read and handed to members on the I/O thread
// (TPIPCIOLoop), one member at a time, in the order read; no lock of the
// instance is held while a member's handler runs, so a handler may call
// watch() and unwatch(). After leave() returns, the member's handler is not
// called again, except for one call that may already be under way on the
// I/O thread.
//
// Thread rule: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"

// One event as read: the watch it came from (-1 for a queue overflow), its
// mask and the name of the entry inside the watched directory (may be empty).
struct TPNotifyEvent {
    int wd = -1;
    uint32_t mask = 0;
    std::string name;
};

class TPNotifyInstance {
public:
    using Handler = std::function<void(const std::vector<TPNotifyEvent>& events)>;

    static TPNotifyInstance& shared();

    // Adds a member whose events go to `handler`, opening the instance when
    // none is open. Returns its id, or 0 with errno set when the instance
    // cannot be opened (EMFILE at the per-user limit).
    uint64_t join(Handler handler);
    // Removes the member and its watches; the last member closes the instance.
    void leave(uint64_t member);
    // Watches the directory `path` for `mask` (added to what the directory's
    // watch has already) on behalf of `member`. Returns the watch descriptor,
    // held once more by the member, or -1 with errno set.
    int watch(uint64_t member, const std::string& path, uint32_t mask);
    // Drops one hold of `member` on `wd`; the last hold removes the watch.
    void unwatch(uint64_t member, int wd);

private:
    TPNotifyInstance() = default;
    void onReadable(uint64_t generation);
    // Forgets an instance inherited through fork(). True when the instance
    // (if any) is this process's own.
    bool ownLocked() TP_REQUIRES(mutex_);
    void releaseLocked(int wd, std::map<uint64_t, int>& holders) TP_REQUIRES(mutex_);

    TPStdMutex mutex_;
    int fd_ TP_GUARDED_BY(mutex_) = -1;
    pid_t owner_ TP_GUARDED_BY(mutex_) = 0;            // the process that opened fd_
    uint64_t registration_ TP_GUARDED_BY(mutex_) = 0;  // in TPIPCIOLoop
    uint64_t generation_ TP_GUARDED_BY(mutex_) = 0;    // counts opens; a late read of a closed one is ignored
    uint64_t nextMember_ TP_GUARDED_BY(mutex_) = 1;
    std::map<uint64_t, std::shared_ptr<Handler>> members_ TP_GUARDED_BY(mutex_);
    std::map<int, std::map<uint64_t, int>> holders_ TP_GUARDED_BY(mutex_);  // wd -> member -> holds
};
