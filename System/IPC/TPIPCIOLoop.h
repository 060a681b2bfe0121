// The process-wide I/O thread of the IPC and notification layers: one epoll
// set watched by one thread, which calls each registered handler with the
// ready events. The run loops watch only readability; sockets with a bounded
// send queue also need writability, hence this small loop of their own.
//
// Ordering: handlers run one at a time on the I/O thread, in the order epoll
// reports them. After remove() returns, the handler of that registration is
// not called again, except for one call that may already be under way on the
// I/O thread when remove() is called from another thread (handlers hold what
// they need through their own shared state and check it).
//
// Thread rule: add, modify and remove may be called from any thread,
// including from a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "System/Base/TPThreadAnnotations.h"

class TPIPCIOLoop {
public:
    using Handler = std::function<void(uint32_t events)>;

    static TPIPCIOLoop& shared();

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, ...). Returns the
    // registration id, or 0 with errno set. The descriptor stays the caller's
    // and must stay open until remove().
    uint64_t add(int fd, uint32_t events, Handler handler);
    // Changes the events watched; false with errno set.
    bool modify(uint64_t id, int fd, uint32_t events);
    // Stops watching; call before closing the descriptor.
    void remove(uint64_t id, int fd);

    // True on the I/O thread.
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
    // On the I/O thread, inside a handler: true when this thread had nothing
    // to do (it slept until this event) and no other registration is ready,
    // so that the handler may do a little more work itself; false whenever
    // others wait or events come in faster than they are handled (work is
    // then better handed to other threads).
    static bool isQuiet();

private:
    TPIPCIOLoop();
    void run();

    int epollFd_ = -1;  // constant after construction
    TPStdMutex mutex_;
    std::map<uint64_t, std::shared_ptr<Handler>> handlers_ TP_GUARDED_BY(mutex_);
    uint64_t nextId_ TP_GUARDED_BY(mutex_) = 1;
    std::thread thread_;
    std::thread::id threadId_;  // kept: a detached thread's handle no longer knows it
};
