// TPPersistentStore: a name-value store kept in a binary property-list file.
// It loads the file at construction, marks itself dirty on every change and
// writes the file back at once (store interval 0), on a timer of the
// library's run loop (interval above 0), or only on request and at
// destruction (interval below 0, the initial -1).
//
// A store is either changeable (Domain 1, in a per-user directory chosen by
// TPPersistentStoreType) or a read-only data set shipped with the framework
// (Domain 0), which refuses store().
//
// Mutable directories: type 2 is the home directory; type 1 the per-user
// temporary directory $TMPDIR (or /tmp) + "/terrapos-<uid>/", created 0700
// and refused unless this user owns it and nobody else may write it; any
// other type the cache directory $XDG_CACHE_HOME (or ~/.cache) +
// "/terrapos/". Framework data lives in the bundle named by
// TERRAPOS_FRAMEWORK_BUNDLE + "/Support/", else in
// "/System/Library/Frameworks/Terrapos.framework/Support/".
//
// Thread rule: no lock. Used on the thread of the library's run loop, where
// its timer fires; owners using it elsewhere serialize access themselves.
#pragma once

#include <memory>
#include <string>

#include "Shared/Foundation/TPCommonRunLoop.h"
#include "Shared/Foundation/TPNameValuePair.h"

class TPSilo;
class TPRunLoopTimer;

using TPPersistentStoreType = int;

class TPPersistentStore : public TPNameValuePair {
public:
    enum Domain : int { kDomainFramework = 0, kDomainMutable = 1 };

    TPPersistentStore(TPSilo* silo, const char* name, Domain domain, TPPersistentStoreType type);
    // A changeable store is stored first; then the timer is removed.
    ~TPPersistentStore() override;
    TPPersistentStore(const TPPersistentStore&) = delete;
    TPPersistentStore& operator=(const TPPersistentStore&) = delete;

    // The directory (ending in "/") of mutable stores of `type`, or empty
    // (logged) when there is none.
    static std::string getMutableStorePath(TPPersistentStoreType type);

    // Reloads the file, discarding unsaved changes (with a warning). A file
    // that does not exist empties the store. When the file cannot be read
    // otherwise the contents and the dirty mark stay. Returns the load's result.
    virtual bool refresh();
    // Writes the file when dirty. False for a data set (not changeable) and
    // when the write fails (the store stays dirty).
    virtual bool store();
    // Above 0: store on the run-loop timer every `interval` seconds; the
    // timer calls `callback(timer, info)` (info: the store when null), which
    // is expected to call storeAndReschedule(). Without a callback
    // storeTimerCallback is used. 0: store at once after every change.
    // Below 0: only on request and at destruction. 0 or less removes the timer.
    virtual void setStoreInterval(const double& interval, TPCommonTimerCallback callback, void* info);
    // setStoreInterval(0, ...): no timer; every later change stores at once.
    virtual void disableAutoStore();

    void changed() override;

    // store(), then the next timer fire at now + the store interval.
    void storeAndReschedule();
    // A timer callback whose context is a TPPersistentStore.
    static void storeTimerCallback(TPRunLoopTimer* timer, void* info);

    TPSilo* silo() const { return silo_; }
    bool isDirty() const { return dirty_; }
    bool isChangeable() const { return changeable_; }
    double storeInterval() const { return storeInterval_; }
    const std::string& name() const { return name_; }
    const std::string& directory() const { return directory_; }
    const std::string& path() const { return path_; }
    const std::shared_ptr<TPRunLoopTimer>& timer() const { return timer_; }

private:
    TPSilo* silo_;  // kept for the owner
    bool dirty_ = false;
    bool changeable_;
    double storeInterval_ = -1.0;
    std::shared_ptr<TPRunLoopTimer> timer_;
    std::string name_;
    std::string directory_;
    std::string path_;
};
