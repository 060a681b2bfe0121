/*
 * Carries notifications as small files: a post rewrites the file for its name, and an observer
 * learns of it from the directory's inotify events. Events reach onEvents() from the shared
 * TPNotifyInstance; it filters them under the observer's mutex and puts the callback on the
 * observer's queue. armLocked() picks the directory to watch and runs again whenever events show
 * that the path has changed. isNewPostLocked() compares file content with the last report, so a
 * post noticed both by re-arming and by its event gives one callback. The observer's mutex is
 * taken before the instance's, never the other way round.
 */
#include "System/Notify/TPNotify.h"
#include "System/Notify/TPNotifyInstance.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCLog.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Time/TPClock.h"

namespace {

mode_t directoryMode(bool privileged) { return privileged ? 0755 : 0700; }

// Follows symlinks, and takes a failed stat, whatever its reason, as no directory.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/run/x" gives "/run", and "/run" gives "/", so repeated calls end at the root.
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The child of `ancestor` on the way to `target`.
std::string childToward(const std::string& ancestor, const std::string& target) {
    // The root already ends in its slash. From "/run" toward "/run/x/notify" the search starts at
    // 5, finds the slash at 6 and gives "/run/x"; from "/run/x" no slash is left, so the target
    // itself is returned.
    size_t from = ancestor == "/" ? 1 : ancestor.size() + 1;
    size_t slash = target.find('/', from);
    return slash == std::string::npos ? target : target.substr(0, slash);
}

}  // namespace

bool TPNotifyPost(std::string_view name, bool privileged) {
    if (!TPIPCIsValidName(name)) {
        errno = EINVAL;
        return false;
    }
    std::string dir = TPIPCNotificationDirectory(privileged);
    std::string why;
    if (dir.empty() || !TPIPCEnsureRuntimeDirectory(dir, directoryMode(privileged), privileged, &why)) return false;
    std::string path = dir + "/" + std::string(name);
    // No following of a planted symlink, and no blocking on a planted FIFO.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    // A FIFO that has a reader gets past the open. The descriptor is checked, not the path, so the
    // file examined is the one written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EPERM;
        return false;
    }
    // Readable by every observer whatever the umask.
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0644) fchmod(fd, 0644);
    // The content is informational (who posted, when); observers react to the
    // close of the written file.
    char text[64];
    // Process id and time make one post's content differ from the next, which isNewPostLocked()
    // relies on.
    int n = snprintf(text, sizeof text, "%ld %.6f\n", static_cast<long>(getpid()), TPAbsoluteTimeGetCurrent());
    // Truncating first leaves no tail of a longer old text. In between the file is empty, which a
    // re-arming observer does not count as a post.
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
    // No per-user directory at all (no XDG_RUNTIME_DIR): nothing to watch.
    if (TPIPCNotificationDirectory(privileged).empty()) {
        errno = ENOENT;
        return nullptr;
    }
    auto observer = std::make_shared<TPNotifyObserver>(Token{}, std::move(name), TPIPCNotificationDirectory(privileged),
                                                       std::move(queue), std::move(callback));
    // The instance keeps the handler, so a strong reference there would keep the observer alive
    // and its destructor would never leave the instance.
    std::weak_ptr<TPNotifyObserver> weak = observer;
    TPNotifyInstance& instance = TPNotifyInstance::shared();
    // Held until arming is done, so an event arriving early waits in onEvents() for wd_ and
    // atDirectory_. Declared after the observer, it is released first on a failed return; the
    // destructor's cancel() takes the same mutex.
    TPLockGuard lock(observer->mutex_);
    observer->member_ = instance.join([weak](const std::vector<TPNotifyEvent>& events) {
        if (auto self = weak.lock()) self->onEvents(events);
    });
    if (observer->member_ == 0) return nullptr;
    if (!observer->armLocked()) {
        int saved = errno;
        instance.leave(observer->member_);
        // Keeps the destructor from leaving a second time.
        observer->member_ = 0;
        errno = saved;
        return nullptr;
    }
    return observer;
}

// The callback and the cancelled flag live in Shared, so a block already queued can still use them
// after the observer is gone.
TPNotifyObserver::TPNotifyObserver(Token, std::string name, std::string directory,
                                   std::shared_ptr<TPDispatchQueue> queue, Callback callback)
    : name_(std::move(name)),
      directory_(std::move(directory)),
      queue_(std::move(queue)),
      shared_(std::make_shared<Shared>()) {
    shared_->callback = std::move(callback);
}

TPNotifyObserver::~TPNotifyObserver() { cancel(); }

void TPNotifyObserver::cancel() {
    // Set before waiting for the mutex, so blocks already queued see it at once.
    shared_->cancelled.store(true, std::memory_order_release);
    TPLockGuard lock(mutex_);
    if (member_ == 0) return;
    TPNotifyInstance::shared().leave(member_);  // its watches with it
    member_ = 0;
    wd_ = -1;
}

// Climbs from directory_ to the nearest existing directory, watches it, then looks again for the
// next one down. With only "/run" present for "/run/x/notify" it watches "/run"; if "/run/x" has
// appeared by then, it starts over from there.
bool TPNotifyObserver::armLocked() {
    // Bounds the retries when directories keep coming and going.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string at = directory_;
        while (!isDirectory(at) && at != "/") at = parentOf(at);
        const bool target = at == directory_;
        const uint32_t mask = (target ? IN_CLOSE_WRITE | IN_MOVED_TO : IN_CREATE | IN_MOVED_TO) | IN_ONLYDIR |
                              IN_DELETE_SELF | IN_MOVE_SELF;
        int wd = TPNotifyInstance::shared().watch(member_, at, mask);
        if (wd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // went away meanwhile
            return false;
        }
        // The new hold first: the same watch again must not be removed between.
        if (wd_ >= 0) TPNotifyInstance::shared().unwatch(member_, wd_);
        // If the new watch is the old one, its hold count went from 1 to 2 and back to 1, so it
        // stayed in place throughout.
        wd_ = wd;
        atDirectory_ = target;
        if (target) return true;
        // The next directory down may have come before the watch did.
        if (isDirectory(childToward(at, directory_))) continue;
        if (!loggedFallback_) {
            loggedFallback_ = true;
            TPIPCLog(TPSystemLogType::Default, "notify: %s is missing; watching %s until it appears",
                     directory_.c_str(), at.c_str());
        }
        return true;
    }
    errno = ELOOP;
    return false;
}

bool TPNotifyObserver::isNewPostLocked(bool written) {
    int fd = open((directory_ + "/" + name_).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // After an event, an unreadable file still counts as a post; when only looking after
    // re-arming, there is nothing to report.
    if (fd < 0) return !written;
    char text[64];
    ssize_t n = pread(fd, text, sizeof text, 0);
    close(fd);
    if (n < 0) return !written;
    if (written && n == 0) return false;
    std::string content(text, static_cast<size_t>(n));
    if (n > 0 && content == reported_) return false;
    reported_ = std::move(content);
    return true;
}

void TPNotifyObserver::onEvents(const std::vector<TPNotifyEvent>& events) {
    bool posted = false;
    {
        TPLockGuard lock(mutex_);
        if (member_ == 0) return;
        bool rearm = false;
        for (const TPNotifyEvent& ev : events) {
            // A queue overflow may have swallowed ours: report it rather than lose it.
            if (ev.mask & IN_Q_OVERFLOW) {
                posted = true;
                // The lost events may include the removal of the watched directory.
                rearm = true;
                continue;
            }
            if (ev.wd != wd_) continue;  // a watch given up before
            // The watch is shared, so it may carry events other observers asked for.
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                rearm = true;
            } else if (!atDirectory_) {
                if (ev.mask & (IN_CREATE | IN_MOVED_TO)) rearm = true;  // something appeared on the way down
            } else if ((ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev.name == name_) {
                // Not when the re-arming below already saw this post.
                if (isNewPostLocked(false)) posted = true;
            }
        }
        // Once for the whole batch, however many events asked for it.
        if (rearm) {
            if (!armLocked()) {
                TPIPCLog(TPSystemLogType::Error, "notify: cannot watch %s: %s", directory_.c_str(),
                         std::strerror(errno));
                if (wd_ >= 0) TPNotifyInstance::shared().unwatch(member_, wd_);
                wd_ = -1;
                atDirectory_ = false;
            }
            // A post made before the new watch was in place raised no event here, so the file
            // itself is read.
            if (atDirectory_ && isNewPostLocked(true)) posted = true;
        }
    }
    if (!posted || shared_->cancelled.load(std::memory_order_acquire)) return;
    auto shared = shared_;
    std::string name = name_;
    // Checked again inside the block, since cancel() may come after queuing. The block holds only
    // Shared and the name, not the observer.
    queue_->async([shared, name] {
        if (!shared->cancelled.load(std::memory_order_acquire)) shared->callback(name);
    });
}
