/*
 * Picks a directory for a store, loads its property list and writes it back when it has changed.
 * Three members steer the writing: changed() sets dirty_, store() writes and clears it, and
 * storeInterval_ decides whether that happens at once, on the timer or on request. The timer holds
 * a plain pointer to its context, by default the store itself, so it has to be gone before the
 * store is. Loading runs with the interval at -1, because an interval of 0 would turn each change
 * mark into a write.
 */
#include "Daemon/Utilities/TPPersistentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "Daemon/Utilities/TPPreferences.h"
#include "Shared/Foundation/TPCommonFile.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/RunLoop/TPRunLoopTimer.h"

namespace {

constexpr size_t kMaxStoreDirectoryBytes = 1024;
constexpr const char* kFrameworkSupportDirectory = "/System/Library/Frameworks/Terrapos.framework/Support/";

void logNoStoreDirectory(int err) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create persistent store directory (%s)", std::strerror(err));
}

std::string frameworkSupportDirectory() {
    // A relative value is ignored, so the result does not depend on the working directory.
    if (const char* bundle = std::getenv("TERRAPOS_FRAMEWORK_BUNDLE"); bundle && bundle[0] == '/')
        return std::string(bundle) + "/Support/";
    return kFrameworkSupportDirectory;
}

// The per-user temporary directory: made here (0700) so that it exists before
// anybody else can claim the name, then accepted only when it is a real
// directory of this user that nobody else can write.
bool privateTemporaryDirectory(std::string& out, int& err) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string directory = base + "/terrapos-" + std::to_string(geteuid());
    // The extra byte stands for the "/" that is appended at the end.
    if (directory.size() + 1 > kMaxStoreDirectoryBytes) {
        err = ENAMETOOLONG;
        return false;
    }
    // EEXIST is no failure here, since an earlier run may have made the directory; the checks
    // below decide whether it is acceptable.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno;
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link under this name is seen as a link and fails
    // the directory test, wherever it points.
    if (::lstat(directory.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    // The mask 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        err = EPERM;
        return false;
    }
    out = directory + "/";
    return true;
}

bool cacheDirectory(std::string& out, int& err) {
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else {
        std::string home = TPPreferences::getHomeDirectory("");
        if (home.empty()) {
            err = ENOENT;
            return false;
        }
        base = home + "/.cache";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // This path already ends in "/", so its length is compared without an extra byte. The
    // directory is only named here; the constructor creates it.
    std::string directory = base + "/terrapos/";
    if (directory.size() > kMaxStoreDirectoryBytes) {
        err = ENAMETOOLONG;
        return false;
    }
    out = directory;
    return true;
}

}  // namespace

std::string TPPersistentStore::getMutableStorePath(TPPersistentStoreType type) {
    if (type == 2) {
        std::string home = TPPreferences::getHomeDirectory("");
        return home.empty() ? std::string() : home + "/";
    }
    std::string directory;
    int err = 0;
    bool ok = type == 1 ? privateTemporaryDirectory(directory, err) : cacheDirectory(directory, err);
    if (!ok) {
        logNoStoreDirectory(err);
        return {};
    }
    return directory;
}

TPPersistentStore::TPPersistentStore(TPSilo* silo, const char* name, Domain domain, TPPersistentStoreType type)
    : silo_(silo), changeable_(domain == kDomainMutable), name_(name ? name : "") {
    if (domain == kDomainFramework) {
        directory_ = frameworkSupportDirectory();
    } else if (domain == kDomainMutable) {
        directory_ = getMutableStorePath(type);
    } else {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Unknown persistent domain: %d", static_cast<int>(domain));
    }
    if (!TPCommonCreateDirectoriesForPath(directory_.c_str(), getuid(), getgid()))
        TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create path %s", directory_.c_str());
    path_ = directory_ + name_ + ".plist";
    // The result is not used: a store whose file does not exist yet simply starts without loaded
    // contents. The interval still has its initial -1, so a change mark set while loading cannot
    // cause a write.
    loadFromFile(path_.c_str());
    // What was just loaded equals the file, so it does not count as a change.
    dirty_ = false;
}

TPPersistentStore::~TPPersistentStore() {
    // In a destructor the virtual call ends at this class, so an override of store() in a derived
    // class does not run here.
    if (changeable_) store();
    // Removes the timer, whose default context is this object and would dangle otherwise.
    disableAutoStore();
}

void TPPersistentStore::changed() {
    dirty_ = true;
    if (storeInterval_ == 0.0) store();
}

bool TPPersistentStore::store() {
    if (!changeable_) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "data set %s is not changeable - not storing", name_.c_str());
        return false;
    }
    if (!dirty_) return true;
    // A failed write leaves dirty_ set, so the next store() tries again.
    if (!saveToBinaryFile(path_.c_str())) return false;
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "%s stored to disk %s", name_.c_str(), path_.c_str());
    dirty_ = false;
    return true;
}

bool TPPersistentStore::refresh() {
    if (dirty_)
        TP_LOG_WARNING(kTPLogCategoryGeneric, "persistent store %s has been modified - refreshing will lose changes",
                       name_.c_str());
    // The store interval is held at -1 while reloading, so that taking in the
    // file's own contents does not write them straight back.
    double interval = storeInterval_;
    // Set directly and not through setStoreInterval, which would remove the timer for a value
    // below 0.
    storeInterval_ = -1.0;
    bool loaded = loadFromFile(path_.c_str());
    // Tells a missing file, which means empty contents, from one that exists but cannot be loaded,
    // where the contents in memory are kept.
    bool absent = !loaded && !TPCommonFileExists(path_.c_str());
    if (absent) setDictionary(TPDictionary::create());  // the file's contents are: nothing
    // Restored only after setDictionary, since an interval of 0 would let a change mark from it
    // write a new file in place of the missing one.
    storeInterval_ = interval;
    if (loaded || absent) dirty_ = false;
    return loaded;
}

void TPPersistentStore::setStoreInterval(const double& interval, TPCommonTimerCallback callback, void* info) {
    storeInterval_ = interval;
    // Written as a negation so that NaN also ends in the branch without a timer.
    if (!(interval > 0)) {
        if (timer_) {
            TP_LOG_DEBUG(kTPLogCategoryGeneric, "disabling auto-store for %s", name_.c_str());
            if (auto loop = TPCommonGetRunLoop()) loop->removeTimer(timer_, kTPRunLoopCommonModes);
            timer_->invalidate();
            timer_.reset();
        }
        return;
    }
    // The callback and its context are taken only when the timer is made. A later call with
    // another positive interval moves the fire date but keeps the first pair; to replace them,
    // remove the timer first with an interval of 0 or less.
    if (!timer_) {
        TPCommonTimerCallback fn = callback ? callback : &TPPersistentStore::storeTimerCallback;
        void* context = info ? info : this;
        // Never fires on its own: every store moves the next fire date on.
        timer_ = TPRunLoopTimer::create(kTPRunLoopTimerDisabledFireDate, DBL_MAX,
                                        [fn, context](TPRunLoopTimer& timer) { fn(&timer, context); });
        if (auto loop = TPCommonGetRunLoop()) loop->addTimer(timer_, kTPRunLoopCommonModes);
    }
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "scheduling to auto-store %s every %.3fs", name_.c_str(), interval);
    TPCommonSetTimerNowPlusDelay(timer_, interval);
}

void TPPersistentStore::disableAutoStore() { setStoreInterval(0, nullptr, nullptr); }

void TPPersistentStore::storeAndReschedule() {
    // The result is ignored because the timer is moved on either way: after a failed write the
    // store is still dirty and the next firing tries again.
    store();
    if (timer_ && storeInterval_ > 0) TPCommonSetTimerNowPlusDelay(timer_, storeInterval_);
}

void TPPersistentStore::storeTimerCallback(TPRunLoopTimer*, void* info) {
    // The context must have been passed as a TPPersistentStore pointer, because the cast from
    // void* cannot check or adjust it. Null is ignored.
    if (info) static_cast<TPPersistentStore*>(info)->storeAndReschedule();
}
