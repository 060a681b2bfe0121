// Replacing a file so that a reader (or a crash) sees the old bytes or the new
// ones, never a mix: the new contents go to a temporary file beside the
// target, created with O_EXCL | O_NOFOLLOW (nothing already there, a planted
// symlink included, is written through), which is synced and renamed over the
// target; the directory is synced after. Every failure removes the temporary
// file, and no rename follows a failed write or sync.
//
// Thread rule: one object per thread; the free functions from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
    // Hands the descriptor to a stdio stream, which then owns it.
    FILE* openStream();
    // Flushes, syncs and renames over the target, then syncs the directory
    // (best effort: some file systems refuse that). False with errno set on
    // failure, in which case the temporary file is removed.
    bool commit();
    // Closes and removes the temporary file.
    void abandon();

    const std::string& target() const { return target_; }

private:
    std::string directoryPrefix() const;

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    FILE* file_ = nullptr;
};

// Writes all `length` bytes, retrying on EINTR and short writes. False with
// errno set.
bool TPFileWriteAll(int fd, const void* bytes, size_t length);

// Replaces `path` with `bytes` atomically. The file gets `mode` exactly
// (fchmod, so the umask does not apply). False with errno set.
bool TPAtomicFileWrite(const std::string& path, const void* bytes, size_t length, mode_t mode);

// Syncs the directory that holds `path` (best effort).
void TPFileSyncDirectoryOf(const std::string& path);
