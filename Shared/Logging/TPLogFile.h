// The file side of the legacy logger: the loaded-image list of the log
// header, file-name timestamps, archive names, and the compression and
// pruning job that runs on the logger's background queue.
//
// Thread rule: every function may be called from any thread; none takes a
// lock of the logger (the job must not: it runs outside the logger's mutex
// and may log through the front end).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One loaded image as the header lists it.
struct TPLogImage {
    uintptr_t loadAddress = 0;
    uint64_t textSize = 0;   // bytes of the executable segment
    std::string path;        // full path ("" when the loader gives none)
    uint8_t uuid[16] = {};   // the first 16 bytes of the GNU build-id, zero when absent
};

// The loaded images in ascending load-address order.
std::vector<TPLogImage> TPLogCopyLoadedImages();
// "%16p - %lld %c%s %s <UUID> %s\n": load address, text size minus one, "+"
// for the first image, file name, processor variant, build-id, full path.
std::string TPLogFormatImageLine(const TPLogImage& image, bool first);

// "yyyy-MM-dd_HH-mm-ss" in local time.
std::string TPLogFileTimestamp(time_t when);

// Whether `name` is an archive of `prefix`: it starts with prefix + "_" and
// ends in ".log.bz2" or ".log".
bool TPLogIsArchiveName(const std::string& name, const std::string& prefix);
// The entries of `directory` (no "." and ".."), in descending name order.
std::vector<std::string> TPLogListDirectoryNewestFirst(const std::string& directory);

// Deletes the archives of `prefix` in `directory` beyond the newest
// `storageCount` (names carry sortable timestamps).
void TPLogPruneArchives(const std::string& directory, const std::string& prefix, int storageCount);

// The job queued after a rotation: compresses `archive` into `compressed`
// (unless storageCount is 0), removes `archive` only once its compressed
// form is complete on disk, then prunes. A failed compression keeps `archive`.
void TPLogCompressArchive(const std::string& archive, const std::string& compressed, const std::string& directory,
                          const std::string& prefix, int storageCount);

// Writes "<level>,TPLog,<message>" to the console: the logger's own problems
// never go through the logger.
void TPLogConsoleNotice(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
