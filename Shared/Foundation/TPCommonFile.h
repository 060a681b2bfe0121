// Plain file and time routines used by the persistent store and the file
// logger: directory creation, copy, rename, removal, bzip2 compression of
// rotated logs, gzip decompression, file timestamps and HTTP dates.
//
// Every routine takes NUL-terminated paths, reports success through its
// result, logs every failure (category Generic) and never throws.
//
// Files that these routines produce (copy, compression, decompression) are
// written to a fresh temporary file beside the target, opened with
// O_CREAT | O_EXCL | O_NOFOLLOW, flushed to disk with fsync and then renamed
// over the target. So a symlink planted at the target is replaced, never
// followed; the target is either its old self or the complete new file; and
// a failure removes the temporary file and leaves the source alone.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "System/Value/TPValue.h"

// Creates every directory named by a prefix of `path` that ends in "/" (the
// last component is a file name and is not created). New directories get
// the owner `uid`:`gid` and mode 0700. False when creating one fails.
bool TPCommonCreateDirectoriesForPath(const char* path, uid_t uid, gid_t gid);

// True when the path can be examined (stat succeeds).
bool TPCommonFileExists(const char* path);
bool TPCommonRemoveFile(const char* path);
// The directory must be empty.
bool TPCommonRemoveDirectory(const char* path);
bool TPCommonRenameFile(const char* oldPath, const char* newPath);

// 1 on success, 0 on failure.
int TPCommonCopyFile(const char* sourcePath, const char* targetPath);
// The target becomes the source compressed in the bzip2 format (100 kB
// blocks). 1 on success, 0 on failure.
int TPCommonBzipFile(const char* sourcePath, const char* targetPath);
// The target becomes the decompressed content of the gzip file `sourcePath`.
bool TPCommonGzipDecompressFile(const char* sourcePath, const char* targetPath);

// Status-change, modification and access times as absolute times in whole
// seconds, and the size in bytes; each output may be null. False (and
// outputs untouched) when the file cannot be examined.
bool TPCommonGetFileTimestamps(const char* path, double* changeTime, double* modificationTime, double* accessTime,
                               uint64_t* size);
// Sets the file's access and modification times to now.
bool TPCommonTouchMTimestamp(const char* path);
void TPCommonDeleteFileIfExists(const char* path);

// Reads the "Date" header (an HTTP date such as "Sun, 06 Nov 1994 08:49:37
// GMT") and stores it in `out` as absolute time, plus half the round-trip
// time `rtt` when that is not negative. 1 when a time was found, else 0.
int TPCommonGetTimeFromHttpHeaderAndRtt(const TPDictionaryRef& headers, const double* rtt, double* out);

// The GPS network test mode does not exist on this platform: always false.
bool TPCommonIsGpsNetworkTestMode();
