// The file system calls the atomic-replace unit makes, gathered in one table
// so that tests can put a layer between the code and the kernel: one that
// fails the k-th call, or one that models what a crash would leave on disk.
// Production code never replaces the table; the cost is one indirect call
// per system call.
//
// Thread rule: TPFileOpsCurrent() from any thread. TPFileOpsSet() only from
// tests, while no other thread is writing files through the table.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct TPFileOps {
    // Same contracts as the system calls of the same names (open always
    // receives a mode; it is ignored without O_CREAT).
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* bytes, size_t length);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*fchmod)(int fd, mode_t mode);
};

// The table of the real system calls.
const TPFileOps& TPFileOpsReal();

// The table in use: the real one unless a test installed another.
const TPFileOps& TPFileOpsCurrent();

// Installs `ops` (null: the real calls) for the whole process and returns
// the table that was in use. `ops` must outlive its installation.
const TPFileOps* TPFileOpsSet(const TPFileOps* ops);
