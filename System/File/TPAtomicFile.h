// Replacing a file so that a reader (or a crash) sees the old bytes or the new
// ones, never a mix: the new contents go to a temporary file beside the
// target, created with O_EXCL | O_NOFOLLOW (nothing already there, a planted
// symlink included, is written through), which is synced and renamed over the
// target; the directory is synced after. Every failure removes the temporary
// file, and no rename follows a failed write or sync: an fsync error is
// final (the kernel may have dropped the dirty pages), so it is never retried.
//
// Every system call goes through TPFileOpsCurrent(), where tests can inject
// faults.
//
// Thread rule: one object per thread; the free functions from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TPAtomicFile {
public:
    explicit TPAtomicFile(std::string target) : target_(std::move(target)) {}
    ~TPAtomicFile() { abandon(); }
    TPAtomicFile(const TPAtomicFile&) = delete;
    TPAtomicFile& operator=(const TPAtomicFile&) = delete;

    // Creates the temporary file with `mode` (before the umask). False with
    // errno set when none could be created.
    bool open(mode_t mode = 0600);
    int fd() const { return fd_; }
    // A stdio stream over the temporary file, writing through the same calls
    // as TPFileWriteAll. The object keeps owning both; commit() or abandon()
    // closes them. Null with errno set when none could be made.
    FILE* openStream();
    // Flushes, syncs and renames over the target, then syncs the directory.
    // False with errno set on failure. A failure before the rename removes
    // the temporary file and leaves the target as it was; a failed directory
    // sync (after the rename) leaves the new bytes in place, but they may not
    // survive a crash, so it is reported too.
    bool commit();
    // Closes and removes the temporary file.
    void abandon();

    const std::string& target() const { return target_; }

private:
    std::string directoryPrefix() const;

    static ssize_t streamWrite(void* cookie, const char* bytes, size_t length);

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    FILE* file_ = nullptr;
    int streamError_ = 0;  // the first errno a stream write met
};

// Writes all `length` bytes, retrying on EINTR and short writes (a run of
// EINTR without progress is bounded, so a descriptor that never accepts data
// cannot hang the caller). False with errno set. `written`, when given,
// receives the bytes that did reach the descriptor, on failure too.
bool TPFileWriteAll(int fd, const void* bytes, size_t length, size_t* written = nullptr);

// Replaces `path` with `bytes` atomically. The file gets `mode` exactly
// (fchmod, so the umask does not apply). False with errno set.
bool TPAtomicFileWrite(const std::string& path, const void* bytes, size_t length, mode_t mode);

// Syncs the directory that holds `path`, making a rename or creation in it
// durable. A file system that cannot sync directories (EINVAL) counts as
// success. False with errno set; errno is kept on success.
bool TPFileSyncDirectoryOf(const std::string& path);

// Removes the temporary files a crash left beside `target` (its own name
// plus ".tmp-" and twelve hex digits, as TPAtomicFile makes them). Call it
// at start-up, before anything writes `target`. The number removed.
size_t TPAtomicFileRemoveStaleTemporaries(const std::string& target);

// Moves an unreadable file out of the way under a name no earlier copy has:
// "<path>.corrupt-<UTC date and time>[-n]", never replacing an existing
// file. The new path, or empty with errno set when it could not be moved.
std::string TPFileSetAside(const std::string& path);

// Reads a whole regular file of at most `maxBytes` into `out` (TPReadRegularFile
// with the reason as errno). False with errno set: ENOENT when it is missing,
// EFBIG when it is larger, EISDIR for a directory, EINVAL for a device, FIFO
// or socket.
bool TPFileReadBounded(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out);
