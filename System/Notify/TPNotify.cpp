#include "System/Notify/TPNotify.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Time/TPClock.h"

namespace {

mode_t directoryMode(bool privileged) { return privileged ? 0755 : 0700; }

}  // namespace

bool TPNotifyPost(std::string_view name, bool privileged) {
    if (!TPIPCIsValidName(name)) {
        errno = EINVAL;
        return false;
    }
    std::string dir = TPIPCNotificationDirectory(privileged);
    if (!TPIPCEnsureDirectory(dir, directoryMode(privileged))) return false;
    std::string path = dir + "/" + std::string(name);
    // No following of a planted symlink, and no blocking on a planted FIFO.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EPERM;
        return false;
    }
    // The content is informational (who posted, when); observers react to the
    // close of the written file.
    char text[64];
    int n = snprintf(text, sizeof text, "%ld %.6f\n", static_cast<long>(getpid()), TPAbsoluteTimeGetCurrent());
    bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
    int saved = errno;
    close(fd);  // never retried
    errno = saved;
    return ok;
}

std::shared_ptr<TPNotifyObserver> TPNotifyObserver::create(std::string name, bool privileged,
                                                           std::shared_ptr<TPDispatchQueue> queue, Callback callback) {
    if (!TPIPCIsValidName(name) || !queue || !callback) {
        errno = EINVAL;
        return nullptr;
    }
    std::string dir = TPIPCNotificationDirectory(privileged);
    if (!TPIPCEnsureDirectory(dir, directoryMode(privileged))) return nullptr;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    auto observer = std::make_shared<TPNotifyObserver>(Token{}, std::move(name), std::move(queue), std::move(callback));
    std::weak_ptr<TPNotifyObserver> weak = observer;
    TPLockGuard lock(observer->mutex_);
    observer->fd_ = fd;
    observer->registration_ = TPIPCIOLoop::shared().add(fd, EPOLLIN, [weak](uint32_t) {
        if (auto self = weak.lock()) self->onReadable();
    });
    if (observer->registration_ == 0) {
        int saved = errno;
        close(fd);
        observer->fd_ = -1;
        errno = saved;
        return nullptr;
    }
    return observer;
}

TPNotifyObserver::TPNotifyObserver(Token, std::string name, std::shared_ptr<TPDispatchQueue> queue, Callback callback)
    : name_(std::move(name)), queue_(std::move(queue)), shared_(std::make_shared<Shared>()) {
    shared_->callback = std::move(callback);
}

TPNotifyObserver::~TPNotifyObserver() { cancel(); }

void TPNotifyObserver::cancel() {
    shared_->cancelled.store(true, std::memory_order_release);
    TPLockGuard lock(mutex_);
    if (fd_ < 0) return;
    TPIPCIOLoop::shared().remove(registration_, fd_);
    close(fd_);
    fd_ = -1;
    registration_ = 0;
}

void TPNotifyObserver::onReadable() {
    bool posted = false;
    {
        TPLockGuard lock(mutex_);
        if (fd_ < 0) return;
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                // A queue overflow may have swallowed ours: report it rather than lose it.
                if (ev->mask & IN_Q_OVERFLOW) posted = true;
                if (ev->len > 0 && std::strncmp(ev->name, name_.c_str(), ev->len) == 0 &&
                    std::strlen(ev->name) == name_.size())
                    posted = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    if (!posted || shared_->cancelled.load(std::memory_order_acquire)) return;
    auto shared = shared_;
    std::string name = name_;
    queue_->async([shared, name] {
        if (!shared->cancelled.load(std::memory_order_acquire)) shared->callback(name);
    });
}
