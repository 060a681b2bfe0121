// Test support for the file-fault loops: a TPFileOps layer that fails the
// k-th file operation with a chosen errno, once or from then on, and logs
// every operation; and a driver that runs a writer under every such fault
// and checks what the file system holds afterwards.
//
// Thread rule: one TPFileFaults at a time in the process (it installs itself
// as the process-wide table); its operations may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/File/TPFileOps.h"

enum class TPFileOp { Open, Write, Fsync, Close, Rename, Unlink, Fchmod };
const char* TPFileOpName(TPFileOp op);

struct TPFileOpRecord {
    TPFileOpRecord(TPFileOp op, std::string path, std::string target = {}, bool directory = false)
        : op(op), path(std::move(path)), target(std::move(target)), directory(directory) {}
    TPFileOp op;
    std::string path;       // the path, or the one the descriptor was opened with
    std::string target;     // rename only
    bool directory = false; // the descriptor is a directory's
    int error = 0;          // errno of a failed call, 0 when it succeeded
    bool injected = false;  // failed by the layer, not by the kernel
};

class TPFileFaults {
public:
    enum class Mode { Once, Persistent };
    struct Plan {
        int failAt = 0;  // the k-th counted operation fails (1-based); 0: none
        int error = 0;
        Mode mode = Mode::Once;
        std::optional<TPFileOp> only;  // count only operations of this kind
    };

    TPFileFaults();  // no faults: only the log
    explicit TPFileFaults(Plan plan);
    ~TPFileFaults();
    TPFileFaults(const TPFileFaults&) = delete;
    TPFileFaults& operator=(const TPFileFaults&) = delete;

    std::vector<TPFileOpRecord> log() const;
    bool injected() const;
    // Describes the first rename of a file whose fsync had failed; empty
    // when there is none.
    std::string renameAfterFailedFsync() const;
    // Whether the layer failed an unlink of `path`.
    bool unlinkWasFailed(const std::string& path) const;

private:
    friend struct TPFileFaultsAccess;
    bool shouldFail(TPFileOp op);
    void record(TPFileOpRecord record);

    const Plan plan_;
    const TPFileOps* previous_;
    mutable TPStdMutex mutex_;
    int counted_ TP_GUARDED_BY(mutex_) = 0;
    std::vector<TPFileOpRecord> log_ TP_GUARDED_BY(mutex_);
    std::vector<std::pair<int, std::pair<std::string, bool>>> open_ TP_GUARDED_BY(mutex_);  // fd -> path, directory
};

// One writer under the fault loop. Every callback runs without faults except
// write().
struct TPFileFaultWriter {
    std::string directory;                // must hold only the target and `otherNames`
    std::string target;                   // full path of the file written
    std::vector<std::string> otherNames;  // other names allowed in `directory`
    std::optional<std::string> oldBytes;  // the target before the write; none: absent
    std::function<void()> prepare;        // restores the old state, sets the writer up
    std::function<bool()> write;          // the operation under test; true on success
    std::function<void()> finish;         // tears down after the checks (may be empty)
};

struct TPFileFaultLoopCounts {
    int cases = 0;           // (k, errno, mode) runs with a fault injected
    int reportedFailures = 0;
    int tempLeftByFailedUnlink = 0;  // persistent faults that also refused the clean-up
    int maxK = 0;            // operations of one fault-free write
    std::string summary() const;
};

// Runs `writer` once without faults to learn the new bytes, then for every
// errno in {EIO, ENOSPC, EINTR}, both modes and k = 1, 2, ... until a run
// meets no fault. After each run it expects (gtest failures otherwise):
// the target holds the old or the new bytes, the new ones when the write
// reported success; a write that failed before its rename left the old
// ones; an injected fault that cannot be retried was reported; no
// temporary file is left unless the layer also failed its unlink; no rename
// followed a failed fsync.
TPFileFaultLoopCounts TPRunFileFaultLoop(const TPFileFaultWriter& writer, std::optional<TPFileOp> only = std::nullopt);

// Whole contents of a file, or none when it cannot be read.
std::optional<std::string> TPReadWholeFile(const std::string& path);
