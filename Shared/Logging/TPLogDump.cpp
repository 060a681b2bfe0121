// The diagnostics dump: the ring buffer, the archives and the current file
// moved into the crash-report directories, with the side files beside them.
#include "Shared/Logging/TPLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Shared/Foundation/TPCommonFile.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogFile.h"

namespace {
// A relative HOME is ignored in favour of the password database. A user without an entry yields
// return value 0 with a null result, hence the separate test. pw_dir points into the local buffer,
// so it must be copied into the returned string. Empty means no home was found.
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    passwd pw{};
    passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// Only an absolute value of the variable counts. With XDG_STATE_HOME unset and HOME=/home/a, the
// fallback ".local/state" gives "/home/a/.local/state". The result is empty when there is no home
// either, and dump() then skips the steps that need the directory.
std::string xdgDirectory(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/" + fallback;
}

// Moves a file; across file systems by copying and removing the source.
bool moveFile(const std::string& from, const std::string& to) {
    if (TPCommonRenameFile(from.c_str(), to.c_str())) return true;
    // Relies on errno still being the one set by the failed rename, so nothing may be called in
    // between. Only a cross-device failure is worth a copy; other errors leave the source where it
    // is.
    if (errno != EXDEV) return false;
    if (!TPCommonCopyFile(from.c_str(), to.c_str())) return false;
    // Reached only after a successful copy, so a failed copy never costs the source file.
    TPCommonRemoveFile(from.c_str());
    return true;
}
}  // namespace

std::string TPLog::userReportDirectory() const {
    if (!options_.userReportDirectory.empty()) return options_.userReportDirectory;
    const std::string state = xdgDirectory("XDG_STATE_HOME", ".local/state");
    return state.empty() ? std::string() : state + "/terrapos";
}

std::string TPLog::cacheDirectory() const {
    if (!options_.cacheDirectory.empty()) return options_.cacheDirectory;
    const std::string cache = xdgDirectory("XDG_CACHE_HOME", ".cache");
    return cache.empty() ? std::string() : cache + "/terrapos";
}

std::string TPLog::userCachesDirectory() const {
    if (!options_.userCachesDirectory.empty()) return options_.userCachesDirectory;
    return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

// Runs from the notification observer and from setSettings(), which already holds the mutex and
// therefore skips the wait below. The steps are independent: one that fails or lacks its directory
// doesn't stop the later ones. The mutex stays held through all the file work, so other threads'
// log lines wait for it.
void TPLog::dump() {
    // Let queued compressions finish first, so that archives are moved whole.
    // Not while this thread holds the mutex: a job may log through the front end.
    if (mutex_.isNotLockedByCurrentThread()) waitForCompression();
    TPMutexLocker lock(mutex_);
    // One stamp is shared by all files named here, so the pieces of one dump can be matched by
    // name.
    const std::string stamp = TPLogFileTimestamp(std::time(nullptr));
    const std::string userDirectory = userReportDirectory();
    const std::string systemDirectory = systemReportDirectory_;
    if (!userDirectory.empty()) TPCommonCreateDirectoriesForPath((userDirectory + "/").c_str(), getuid(), getgid());
    TPCommonCreateDirectoriesForPath((systemDirectory + "/").c_str(), getuid(), getgid());
    // Set only by the ring buffer and the current log file. Moved archives and side files don't
    // count, so the warning at the end can appear although they were moved.
    bool wrote = false;

    // 1. The ring buffer.
    if (ringBuffer_ && !userDirectory.empty()) {
        TPLogConsoleNotice(LOG_NOTICE, "%s,%s,dumping internal buffer\n", "NOTICE", "TPLog");
        const std::string target = userDirectory + "/" + logPrefix_ + "_" + stamp + logSuffix_;
        // O_NOFOLLOW refuses a symlink at the target name, and O_APPEND makes a second dump within
        // the same second add to the file instead of overwriting it.
        int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Once fdopen succeeds the stream owns the descriptor and fclose closes it; if fdopen
        // fails, the else branch has to close it.
        if (FILE* out = fd >= 0 ? ::fdopen(fd, "a") : nullptr) {
            ringBuffer_->dumpTo(out);
            std::fclose(out);
            wrote = true;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }

    // 2. Archives and side files of the log directory.
    if (!logDirectory_.empty() && !userDirectory.empty() && TPCommonFileExists(logDirectory_.c_str())) {
        for (const std::string& name : TPLogListDirectoryNewestFirst(logDirectory_)) {
            const std::string from = logDirectory_ + "/" + name;
            const std::string to = userDirectory + "/" + name;
            // Archives are moved out of the log directory, while "gl-*.txt" files are copied and
            // stay. The length test demands at least one character between "gl-" and ".txt" (7
            // characters together): "gl-a.txt" passes, "gl-.txt" doesn't. It also keeps size() - 4
            // from wrapping on short names.
            if (TPLogIsArchiveName(name, logPrefix_))
                moveFile(from, to);
            else if (name.size() > 7 && name.compare(0, 3, "gl-") == 0 && name.compare(name.size() - 4, 4, ".txt") == 0)
                TPCommonCopyFile(from.c_str(), to.c_str());
        }
    }

    // 3. The current file, moved aside and started afresh. The name must not
    // be that of the buffer dump of step 1 in the same second.
    if (file_) std::fflush(file_);
    if (!currentPath_.empty() && !userDirectory.empty() && TPCommonFileExists(currentPath_.c_str())) {
        const std::string target = uniqueArchiveBaseLocked(userDirectory, stamp, logSuffix_);
        if (moveFile(currentPath_, target)) {
            wrote = true;
            // A copy, because openFile() takes its path by reference and currentPath_ itself may
            // change while the file is reopened.
            const std::string path = currentPath_;
            // A failed openFile() keeps the previous stream, which after a rename still writes
            // into the file just moved to the report directory. Closing it stops that.
            if (!openFile(path)) closeFile();
        }
    }

    // 4. The side log of the cache directory.
    const std::string cache = cacheDirectory();
    if (!cache.empty()) {
        const std::string gll = cache + "/gll.log";
        struct stat st {};
        // A missing side log is normal and passes silently; other stat errors are reported.
        if (::stat(gll.c_str(), &st) == 0) {
            TPLogConsoleNotice(LOG_NOTICE, "%s,%s,copying gll.log\n", "NOTICE", "TPLog");
            const std::string target = systemDirectory + "/gll_" + stamp + logSuffix_;
            if (!moveFile(gll, target))
                TPLogConsoleNotice(LOG_ERR, "%s,%s,could not %s log file %s to %s\n", "ERROR", "TPLog", "move",
                                   gll.c_str(), target.c_str());
        } else if (errno != ENOENT) {
            TPLogConsoleNotice(LOG_ERR, "%s,%s,could not stat %s\n", "ERROR", "TPLog", gll.c_str());
        }
    }

    // 5. User and cache stores when the daemon settings ask for them.
    bool copyStores = false;
    // LogCalorimetry is read only when the lookup of LogNatalimetry fails, so a stored
    // LogNatalimetry value decides alone.
    if (daemonSettings_ && !daemonSettings_->get("LogNatalimetry", copyStores))
        daemonSettings_->get("LogCalorimetry", copyStores);
    if (copyStores && !cache.empty() && !userDirectory.empty()) {
        for (const char* name : {"userinfo", "cache"}) {
            const std::string from = cache + "/" + name + ".plist";
            // The copies carry no stamp, so their names are the same in each dump:
            // "userinfo.plist" becomes "userinfo.log".
            if (TPCommonFileExists(from.c_str()))
                TPCommonCopyFile(from.c_str(), (userDirectory + "/" + name + ".log").c_str());
        }
    }

    // 6. The time service's cache.
    const std::string caches = userCachesDirectory();
    if (!caches.empty()) {
        const std::string chronod = caches + "/com.orvane.chronod.plist";
        if (TPCommonFileExists(chronod.c_str())) {
            const std::string target = systemDirectory + "/com.orvane.chronod_" + stamp + ".plist.log";
            // Copied rather than moved, because the file belongs to another program that goes on
            // using it.
            if (!TPCommonCopyFile(chronod.c_str(), target.c_str()))
                TPLogConsoleNotice(LOG_NOTICE, "%s,%s,could not copy %s log\n", "WARNING", "TPLog",
                                   "com.orvane.chronod");
        }
    }

    // 7.
    if (!wrote) TPLogConsoleNotice(LOG_NOTICE, "%s,%s,could not dump log file\n", "WARNING", "TPLog");
}
