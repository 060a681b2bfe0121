// System-wide notifications by name, across processes, with no broker.
//
// A notification named N in a scope (privileged = system-wide, or per-user)
// is the file <runtime dir>/notify/N (see TPIPCPaths.h). Posting writes and
// closes that file; observers watch the directory with inotify (one instance
// for the whole process, TPNotifyInstance.h) and react to the close of a
// written file (or a file renamed in). Posters create the
// directory; observers never do. An observer whose directory is missing, or
// goes away later (a service manager removes a stopped service's runtime
// directory), watches the nearest existing parent instead, logs that once,
// and moves back down as the directories appear; when it reaches its
// directory again and the notification's file is there, it reports a post,
// since one may have happened before the watch was back.
// Posts that follow each other before an observer has read the first may
// reach it as one callback (the kernel merges identical pending events), so
// an observer treats a callback as "posted at least once since the last one".
//
// Names must stay inside the directory: TPIPCIsValidName().
//
// Thread rule: TPNotifyPost and TPNotifyObserver's methods may be called from
// any thread. Callbacks run on the observer's queue; after cancel() returns on
// that queue no callback runs, and from another thread at most one already
// under way may finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"

class TPDispatchQueue;
struct TPNotifyEvent;

// Posts the notification. False with errno set (EINVAL for a bad name, EPERM
// when the notification path is not a regular file).
bool TPNotifyPost(std::string_view name, bool privileged = true);

// Replaces inotify_init1 for the process's instance of the observers
// (TPNotifyInstance.h), opened by the first observer created while none is
// open; null restores it. Tests use it to meet the per-user limit of inotify
// instances.
using TPNotifyInitFunction = int (*)(int flags);
void TPNotifySetInitFunction(TPNotifyInitFunction function);

class TPNotifyObserver : public std::enable_shared_from_this<TPNotifyObserver> {
public:
    using Callback = std::function<void(const std::string& name)>;

    // Starts observing at once. Null with errno set when the name is not valid
    // or no inotify instance or watch can be had. Every observer of the
    // process shares one inotify instance and one watch per directory.
    static std::shared_ptr<TPNotifyObserver> create(std::string name, bool privileged,
                                                    std::shared_ptr<TPDispatchQueue> queue, Callback callback);
    ~TPNotifyObserver();
    TPNotifyObserver(const TPNotifyObserver&) = delete;
    TPNotifyObserver& operator=(const TPNotifyObserver&) = delete;

    const std::string& name() const { return name_; }
    void cancel();

    struct Token {};
    TPNotifyObserver(Token, std::string name, std::string directory, std::shared_ptr<TPDispatchQueue> queue,
                     Callback callback);

private:
    struct Shared {
        std::atomic<bool> cancelled{false};
        Callback callback;
    };
    // The events of this observer's watch, from the shared instance.
    void onEvents(const std::vector<TPNotifyEvent>& events);
    // Watches the directory, else its nearest existing parent. False with
    // errno when no watch can be added.
    bool armLocked() TP_REQUIRES(mutex_);
    // Whether the notification's file shows a post not yet reported (its
    // content, poster and time, differs from the last one reported); records
    // it. With `written`, only a file with content counts (a post under way
    // is reported by its close).
    bool isNewPostLocked(bool written) TP_REQUIRES(mutex_);

    // Constant after construction.
    const std::string name_;
    const std::string directory_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    const std::shared_ptr<Shared> shared_;

    TPStdMutex mutex_;
    uint64_t member_ TP_GUARDED_BY(mutex_) = 0;       // of TPNotifyInstance; 0 once cancelled
    int wd_ TP_GUARDED_BY(mutex_) = -1;               // the one watch in use
    bool atDirectory_ TP_GUARDED_BY(mutex_) = false;  // wd_ watches directory_ itself
    bool loggedFallback_ TP_GUARDED_BY(mutex_) = false;
    std::string reported_ TP_GUARDED_BY(mutex_);  // content of the last post reported
};
