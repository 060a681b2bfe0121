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
// `storageCount` (names carry sortable timestamps). Archives named after
// `newestSettled` (an archive's ".log" file name) are counted but kept: their
// compression is still queued. An empty `newestSettled` settles every archive.
void TPLogPruneArchives(const std::string& directory, const std::string& prefix, int storageCount,
                        const std::string& newestSettled = {});

// The job queued after a rotation: compresses `archive` into `compressed`
// (unless storageCount is 0), removes `archive` only once its compressed
// form is complete on disk, then prunes. A failed compression keeps `archive`.
void TPLogCompressArchive(const std::string& archive, const std::string& compressed, const std::string& directory,
                          const std::string& prefix, int storageCount);

// What a logger that was killed mid-rotation can leave in its directory:
// temporaries of an unfinished compression ("<archive>.bz2.tmp-" and twelve
// hex digits, the atomic writer's form) and uncompressed archives whose
// compression never finished (their compressed form may already be complete).
struct TPLogLeftovers {
    std::vector<std::string> temporaries;   // file names in the directory
    std::vector<std::string> uncompressed;  // archive names ending in ".log"
    std::string newestArchive;              // the newest archive then, as its ".log" name
    bool empty() const { return temporaries.empty() && uncompressed.empty(); }
};
// Whether `name` is a compression temporary of an archive of `prefix`.
bool TPLogIsCompressionTemporaryName(const std::string& name, const std::string& prefix);
// The leftovers of `prefix` in `directory` now. Taken when a logger starts,
// before it rotates, so that it never names an archive of its own.
TPLogLeftovers TPLogFindLeftovers(const std::string& directory, const std::string& prefix);
// Finishes what the killed logger left: removes the temporaries, removes an
// uncompressed archive whose compressed form exists (that form is only ever
// complete under its final name), compresses the others as a rotation would
// (or removes them when storageCount is 0; a failed compression keeps the
// source), then prunes. Runs as a job of the compression queue.
void TPLogRecoverLeftovers(const std::string& directory, const std::string& prefix, int storageCount,
                           const TPLogLeftovers& leftovers);

// Writes "<level>,TPLog,<message>" to the console: the logger's own problems
// never go through the logger.
void TPLogConsoleNotice(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
