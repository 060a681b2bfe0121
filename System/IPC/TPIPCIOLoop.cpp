/*
 * Runs one detached thread that waits on an epoll set and calls the handler registered for each
 * ready descriptor. add() files the handler in a map under a fresh id and stores that id in the
 * epoll entry; run() turns the id of each event back into a handler. The mutex guards the map and
 * the id counter but is released before a handler is called.
 */
#include "System/IPC/TPIPCIOLoop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

#include "System/Base/TPFatal.h"

namespace {
thread_local bool tQuiet = false;  // the round being handled is one event after a sleep
}  // namespace

bool TPIPCIOLoop::isQuiet() { return tQuiet; }

TPIPCIOLoop& TPIPCIOLoop::shared() {
    // Never destroyed: handlers may run until the process ends.
    static TPIPCIOLoop* loop = new TPIPCIOLoop();
    return *loop;
}

TPIPCIOLoop::TPIPCIOLoop() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) TPFatalError(__FILE__, __LINE__, "IPC: epoll_create1 failed (errno %d)", errno);
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
    thread_.detach();
}

uint64_t TPIPCIOLoop::add(int fd, uint32_t events, Handler handler) {
    auto h = std::make_shared<Handler>(std::move(handler));
    uint64_t id;
    {
        // The handler is filed before epoll learns of the descriptor: an event may fire at once,
        // and run() skips ids it cannot find.
        TPLockGuard lock(mutex_);
        // Ids start at 1, so 0 can mean failure, and they are not reused for later registrations.
        id = nextId_++;
        handlers_[id] = h;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Kept because the cleanup below may change errno, which the caller reads.
        int saved = errno;
        TPLockGuard lock(mutex_);
        handlers_.erase(id);
        errno = saved;
        return 0;
    }
    return id;
}

bool TPIPCIOLoop::modify(uint64_t id, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void TPIPCIOLoop::remove(uint64_t id, int fd) {
    if (id == 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<Handler> dropped;  // released outside the lock
    TPLockGuard lock(mutex_);
    auto it = handlers_.find(id);
    if (it != handlers_.end()) {
        dropped = std::move(it->second);
        handlers_.erase(it);
    }
}

void TPIPCIOLoop::run() {
    epoll_event events[64];
    for (;;) {
        // A look without waiting first tells a busy thread from one that
        // sleeps until the next event.
        int n = epoll_wait(epollFd_, events, 64, 0);
        bool slept = false;
        if (n == 0) {
            n = epoll_wait(epollFd_, events, 64, -1);
            slept = true;
        }
        tQuiet = slept && n == 1;
        if (n < 0) {
            if (errno == EINTR) continue;
            TPFatalError(__FILE__, __LINE__, "IPC: epoll_wait failed (errno %d)", errno);
        }
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed: copy the fields out before taking references.
            const uint64_t id = events[i].data.u64;
            const uint32_t ready = events[i].events;
            std::shared_ptr<Handler> h;
            {
                TPLockGuard lock(mutex_);
                auto it = handlers_.find(id);
                // An earlier handler of the same batch may have removed this registration.
                if (it == handlers_.end()) continue;
                // The copy keeps the handler alive if remove() erases the entry during the call.
                h = it->second;
            }
            (*h)(ready);
        }
        tQuiet = false;
    }
}
