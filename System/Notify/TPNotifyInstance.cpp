/*
 * Spreads one inotify descriptor over many members. join() opens it when needed and registers it
 * with the I/O loop; watch() and unwatch() count each member's holds on a directory's watch, and
 * the last leave() closes it. When the descriptor is readable, onReadable() sorts the events by
 * member under the mutex and runs the handlers after releasing it. A member must join before it
 * can watch, and the public calls on members first drop an instance inherited through fork().
 */
#include "System/Notify/TPNotifyInstance.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "System/IPC/TPIPCIOLoop.h"
#include "System/Notify/TPNotify.h"

namespace {

std::atomic<TPNotifyInitFunction> gInit{nullptr};

}  // namespace

void TPNotifySetInitFunction(TPNotifyInitFunction function) { gInit.store(function); }

TPNotifyInstance& TPNotifyInstance::shared() {
    // Never destroyed: the I/O thread may read until the process ends.
    static TPNotifyInstance* instance = new TPNotifyInstance();
    return *instance;
}

// Also true when no instance is open, so callers still check fd_ or the member.
bool TPNotifyInstance::ownLocked() {
    if (fd_ < 0 || owner_ == getpid()) return true;
    // Inherited: the watches and the epoll registration are the parent's too,
    // so only this process's descriptor goes.
    close(fd_);
    fd_ = -1;
    registration_ = 0;
    // Ids from before the fork become unknown in the child: watch() fails for them and leave()
    // does nothing. nextMember_ goes on counting, so new ids do not collide with them.
    members_.clear();
    holders_.clear();
    return false;
}

uint64_t TPNotifyInstance::join(Handler handler) {
    TPLockGuard lock(mutex_);
    ownLocked();
    if (fd_ < 0) {
        TPNotifyInitFunction init = gInit.load();
        int fd = init ? init(IN_NONBLOCK | IN_CLOEXEC) : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return 0;
        // A later open may get the same descriptor number, so fd_ alone cannot tell a late
        // callback apart. After a close and a reopen, a callback carrying 1 is dropped once
        // generation_ is 2.
        const uint64_t generation = ++generation_;
        uint64_t registration =
            TPIPCIOLoop::shared().add(fd, EPOLLIN, [this, generation](uint32_t) { onReadable(generation); });
        if (registration == 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return 0;
        }
        fd_ = fd;
        owner_ = getpid();
        registration_ = registration;
    }
    const uint64_t member = nextMember_++;
    // Shared, so that onReadable() can keep a handler alive while its member leaves.
    members_[member] = std::make_shared<Handler>(std::move(handler));
    return member;
}

void TPNotifyInstance::leave(uint64_t member) {
    TPLockGuard lock(mutex_);
    if (!ownLocked() || members_.erase(member) == 0) return;
    for (auto it = holders_.begin(); it != holders_.end();) {
        auto next = std::next(it);
        // Erases all the member's holds at once, whatever their count; the kernel's watch goes
        // only when no other member holds it.
        if (it->second.erase(member) != 0 && it->second.empty()) {
            inotify_rm_watch(fd_, it->first);
            holders_.erase(it);
        }
        it = next;
    }
    if (!members_.empty()) return;
    TPIPCIOLoop::shared().remove(registration_, fd_);
    close(fd_);
    fd_ = -1;
    registration_ = 0;
    holders_.clear();
}

int TPNotifyInstance::watch(uint64_t member, const std::string& path, uint32_t mask) {
    TPLockGuard lock(mutex_);
    if (!ownLocked() || members_.count(member) == 0) {
        errno = EBADF;  // left, or inherited from the parent
        return -1;
    }
    // The same directory (inode) gives the same watch: widen it, never narrow
    // what another member asked for.
    int wd = inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return -1;
    // Watching the same directory twice gives the same descriptor with a count of 2, which takes
    // two unwatch() calls to drop.
    ++holders_[wd][member];
    return wd;
}

void TPNotifyInstance::unwatch(uint64_t member, int wd) {
    TPLockGuard lock(mutex_);
    if (!ownLocked()) return;
    auto it = holders_.find(wd);
    if (it == holders_.end()) return;
    auto held = it->second.find(member);
    if (held == it->second.end()) return;
    if (--held->second > 0) return;
    it->second.erase(held);
    if (!it->second.empty()) return;
    inotify_rm_watch(fd_, wd);  // fails harmlessly when the kernel dropped it already (IN_IGNORED)
    holders_.erase(it);
}

void TPNotifyInstance::onReadable(uint64_t generation) {
    std::map<uint64_t, std::vector<TPNotifyEvent>> batches;
    std::vector<std::pair<std::shared_ptr<Handler>, std::vector<TPNotifyEvent>>> calls;
    {
        TPLockGuard lock(mutex_);
        if (generation != generation_ || fd_ < 0 || owner_ != getpid()) return;
        // Room for at least 16 events with the longest names, aligned because events are read in
        // place.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // The kernel pads names with null bytes that ev->len includes, so the length is
                // measured up to the first one.
                TPNotifyEvent event{ev->wd, ev->mask, std::string(ev->name, strnlen(ev->name, ev->len))};
                // An overflow belongs to no watch, so holders_ could not route it.
                if (ev->mask & IN_Q_OVERFLOW) {
                    for (const auto& entry : members_) batches[entry.first].push_back(event);
                    continue;
                }
                auto it = holders_.find(ev->wd);
                if (it == holders_.end()) continue;  // a watch given up before
                for (const auto& holder : it->second) batches[holder.first].push_back(event);
            }
        }
        for (auto& [member, events] : batches) {
            auto it = members_.find(member);
            if (it != members_.end()) calls.emplace_back(it->second, std::move(events));
        }
    }
    // Handlers take their observer's mutex, and create() holds that mutex while calling in here.
    // Running them under the instance's mutex would reverse that order and could deadlock.
    for (const auto& [handler, events] : calls) (*handler)(events);
}
