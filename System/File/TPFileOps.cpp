/*
 * Wraps the system calls in a constant table and keeps one process-wide atomic pointer to the
 * table in use. Callers load that pointer to reach the calls, so installing another table
 * redirects whoever loads it afterwards.
 */
#include "System/File/TPFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

int realOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t realWrite(int fd, const void* bytes, size_t length) { return ::write(fd, bytes, length); }
int realFsync(int fd) { return ::fsync(fd); }
int realClose(int fd) { return ::close(fd); }
int realRename(const char* from, const char* to) { return ::rename(from, to); }
int realUnlink(const char* path) { return ::unlink(path); }
int realFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

constexpr TPFileOps kRealOps = {realOpen, realWrite, realFsync, realClose, realRename, realUnlink, realFchmod};

// Acquire/release so that a table built just before TPFileOpsSet is seen
// whole by the thread that loads it.
std::atomic<const TPFileOps*> gOps{&kRealOps};

}  // namespace

const TPFileOps& TPFileOpsReal() { return kRealOps; }

const TPFileOps& TPFileOpsCurrent() { return *gOps.load(std::memory_order_acquire); }

const TPFileOps* TPFileOpsSet(const TPFileOps* ops) {
    // Null is turned into the real table, so the pointer is never null and TPFileOpsCurrent() can
    // dereference it unchecked.
    return gOps.exchange(ops ? ops : &kRealOps, std::memory_order_acq_rel);
}
