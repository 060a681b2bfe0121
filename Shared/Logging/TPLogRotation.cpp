// Rotation of the log file by size: archive names, the rename, the fresh
// file, and the compression queue's jobs (each archive's compression and the
// recovery of what a killed logger left).
#include "Shared/Logging/TPLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Shared/Foundation/TPCommonFile.h"
#include "Shared/Logging/TPLogFile.h"
#include "System/Dispatch/TPDispatchQueue.h"

void TPLog::queueLeftoverRecoveryLocked() {
    if (logDirectory_.empty() || logPrefix_.empty()) return;
    // The names are taken now, before this logger rotates: every archive
    // listed was made before the job is queued, so its own compression (if
    // still pending) runs first on the serial queue, and later archives are
    // never touched.
    TPLogLeftovers leftovers = TPLogFindLeftovers(logDirectory_, logPrefix_);
    if (leftovers.empty()) return;
    compressionQueue_->async([directory = logDirectory_, prefix = logPrefix_, count = storageCount_,
                              leftovers = std::move(leftovers)] {
        TPLogRecoverLeftovers(directory, prefix, count, leftovers);
    });
}

void TPLog::waitForCompression() { compressionQueue_->sync([] {}); }

std::string TPLog::uniqueArchiveBaseLocked(const std::string& directory, const std::string& stamp,
                                           const std::string& suffix) {
    // Several rotations can fall into one second. Later ones get "_001",
    // "_002", ...: "_" sorts after ".", so names stay in time order and no
    // archive is renamed over another.
    if (stamp != lastArchiveStamp_) {
        lastArchiveStamp_ = stamp;
        archiveCounter_ = 0;
    }
    for (;; ++archiveCounter_) {
        std::string base = directory + "/" + logPrefix_ + "_" + stamp;
        if (archiveCounter_ > 0) {
            char counter[16];
            std::snprintf(counter, sizeof counter, "_%03d", archiveCounter_);
            base += counter;
        }
        const std::string name = base + suffix;
        if (!TPCommonFileExists(name.c_str()) && !TPCommonFileExists((name + ".bz2").c_str())) {
            ++archiveCounter_;
            return name;
        }
    }
}

void TPLog::rotate() {
    TPMutexLocker lock(mutex_);
    if (!file_ || currentPath_.empty() || logDirectory_.empty()) return;
    const bool wasRotating = inRotation_;
    inRotation_ = true;

    // 1. Names.
    const std::string archive = uniqueArchiveBaseLocked(logDirectory_, TPLogFileTimestamp(std::time(nullptr)), ".log");
    const std::string compressed = archive + ".bz2";

    // 2. Rename, never copy and truncate: every line written so far is in the archive.
    std::fflush(file_);
    TPCommonCreateDirectoriesForPath(archive.c_str(), getuid(), getgid());
    if (!TPCommonRenameFile(currentPath_.c_str(), archive.c_str())) {
        TPLogConsoleNotice(LOG_ERR, "%s,%s,Failed to move aside log file %s (%d)\n", "ERROR", "TPLog",
                           compressed.c_str(), errno);
        // The file keeps growing; try again once it has grown by another rotation size.
        rotationRetryAt_ = fileBytes_ + static_cast<uint64_t>(rotationSize_);
        inRotation_ = wasRotating;
        return;
    }

    // 3. A fresh file with a header. Should it not open, the old stream
    // (now the archive) must not take further lines.
    const std::string path = currentPath_;
    if (!openFile(path)) closeFile();

    // 4. Compression and pruning on the background queue, with copied names.
    compressionQueue_->async([archive, compressed, directory = logDirectory_, prefix = logPrefix_,
                              count = storageCount_] {
        TPLogCompressArchive(archive, compressed, directory, prefix, count);
    });
    inRotation_ = wasRotating;
}
