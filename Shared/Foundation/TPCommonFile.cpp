/*
 * Copies, compresses, decompresses and removes files, reads and sets their times, and turns an
 * HTTP date into absolute time. The routines that produce a file share one path: they read the
 * source in small blocks, write into a TPAtomicFile and call commit() last, so an existing target
 * is replaced only by a complete file. File times and HTTP dates go through the same offset from
 * Unix time, which makes them comparable. Nothing is kept between calls except the C locale object
 * that the date parser creates on first use.
 */
#include "Shared/Foundation/TPCommonFile.h"

#include "System/File/TPAtomicFile.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>

#include "Shared/Logging/TPLogSite.h"

namespace {

// Subtracted from Unix seconds to get absolute time: 978307260 becomes 60.0, and a moment before
// the zero point becomes negative.
constexpr double kUnixToAbsolute = 978307200.0;
constexpr size_t kCopyBufferSize = 1024;
constexpr size_t kGzipBufferSize = 16384;
// In units of 100k bytes, from 1 to 9. The smallest block needs the least memory and usually
// compresses a little less well.
constexpr int kBzipBlockSize100k = 1;
constexpr int kBzipVerbosity = 0;
// 0 makes libbz2 use its own default work factor.
constexpr int kBzipWorkFactor = 0;

double absoluteSeconds(time_t unixSeconds) { return static_cast<double>(unixSeconds) - kUnixToAbsolute; }

// Keeps the fraction of a second, unlike absoluteSeconds(). The realtime clock can be stepped, so
// this suits comparing with a server's date, not measuring durations.
double absoluteNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9 - kUnixToAbsolute;
}

// Reads until `n` bytes or end of file; -1 on error.
ssize_t readSome(int fd, void* buffer, size_t n) {
    // Only a read that a signal interrupted is repeated. The first successful read ends the loop
    // even when it is shorter than `n`, so callers go on until they get 0.
    for (;;) {
        ssize_t got = ::read(fd, buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}



// Owns one descriptor, so each early return in the copy and bzip2 routines closes the source. A
// negative value is accepted and not closed, which lets the result of a failed open be passed
// straight in. Copying is deleted because a second owner would close the same number again,
// perhaps after it was reused for another file.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns -1 with errno from the failed open still set, which the callers log. O_CLOEXEC keeps the
// descriptor from leaking into a program started meanwhile by another thread.
int openSource(const char* path) {
    for (;;) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// One site per message text, shared by the routines that report it.
void logCannotOpenSource(const char* path, int error) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "cannot open source file: %s, errno %d", path, error);
}
void logCannotOpenTarget(const char* path, int error) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "cannot open target file: %s, errno %d", path, error);
}
void logErrorReadingSource(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "error reading source file: %s", path);
}
void logErrorWritingTarget(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "error writing target file: %s", path);
}
void logErrorClosingBzipTarget(const char* path, int bzerror) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "error closing target file: %s, bzerror: %d", path, bzerror);
}
// `read` is what gzread returned, or 0 when the error was found only after the last read.
void logGzipReadError(const char* path, int error, int read) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, error reading source file: %s, errno, %d, read, %d",
                 path, error, read);
}
void logGzipWriteError(const char* path, int error, int written) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, can't write, %s, errno, %d, write, %d", path, error,
                 written);
}

}  // namespace

// ---- directories and plain file operations --------------------------------------

bool TPCommonCreateDirectoriesForPath(const char* path, uid_t uid, gid_t gid) {
    if (!path) return false;
    char prefix[1024] = {};
    // Grows the prefix by one character and acts at each slash. For "/a/b/f" it examines "/",
    // "/a/" and "/a/b/"; "f" has no slash after it and is skipped. The zeroed buffer keeps the
    // prefix terminated at every step.
    for (size_t i = 0; i < sizeof prefix - 1 && path[i] != '\0'; ++i) {
        prefix[i] = path[i];
        if (path[i] != '/') continue;
        struct stat st;
        // An existing directory keeps its owner and mode. As the prefix ends in a slash, stat
        // fails for a plain file of that name; mkdir then reports EEXIST and isDirectory() refuses
        // it.
        if (::stat(prefix, &st) == 0) continue;
        // Created private from the start rather than widened and then
        // narrowed, so nobody can slip a file in between.
        if (::mkdir(prefix, 0700) != 0) {
            if (errno == EEXIST && isDirectory(prefix)) continue;  // created concurrently
            return false;
        }
        // Set owner and mode on the directory just made, not on whatever a
        // symlink at that name might point to.
        int fd = ::open(prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (::fchown(fd, uid, gid) != 0) {
                // Not permitted for an unprivileged caller; the directory
                // keeps the caller as owner.
            }
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    return true;
}

// False does not prove that the name is free: a dangling symbolic link and a directory that may
// not be searched also make stat fail.
bool TPCommonFileExists(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

// Removes a symbolic link itself, not the file it points to. A missing file gives false.
bool TPCommonRemoveFile(const char* path) { return path && ::unlink(path) == 0; }

bool TPCommonRemoveDirectory(const char* path) { return path && ::rmdir(path) == 0; }

// Replaces an existing file at `newPath` in one step. Both paths must be on the same file system,
// otherwise rename fails.
bool TPCommonRenameFile(const char* oldPath, const char* newPath) {
    return oldPath && newPath && ::rename(oldPath, newPath) == 0;
}

// ---- copy and compression ---------------------------------------------------------

int TPCommonCopyFile(const char* sourcePath, const char* targetPath) {
    if (!sourcePath || !targetPath) return 0;
    char buffer[kCopyBufferSize];
    // Opened before the target, so an unreadable source ends the call before a temporary file is
    // made.
    ScopedFd source(openSource(sourcePath));
    if (source.get() < 0) {
        logCannotOpenSource(sourcePath, errno);
        return 0;
    }
    TPAtomicFile target(targetPath);
    // A fixed mode: the source's own permissions are not carried over to the copy.
    if (!target.open(0666)) {
        logCannotOpenTarget(targetPath, errno);
        return 0;
    }
    for (;;) {
        ssize_t got = readSome(source.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            logErrorReadingSource(sourcePath);
            return 0;
        }
        if (!TPFileWriteAll(target.fd(), buffer, static_cast<size_t>(got))) {
            logErrorWritingTarget(targetPath);
            return 0;
        }
    }
    // Up to here the data is only in the temporary file. A failed commit counts as a failed copy
    // even though every write succeeded.
    if (!target.commit()) {
        logErrorWritingTarget(targetPath);
        return 0;
    }
    return 1;
}

int TPCommonBzipFile(const char* sourcePath, const char* targetPath) {
    if (!sourcePath || !targetPath) return 0;
    char buffer[kCopyBufferSize];
    ScopedFd source(openSource(sourcePath));
    if (source.get() < 0) {
        logCannotOpenSource(sourcePath, errno);
        return 0;
    }
    TPAtomicFile target(targetPath);
    if (!target.open(0666)) {
        logCannotOpenTarget(targetPath, errno);
        return 0;
    }
    // libbz2 writes through a stdio stream rather than a descriptor. The stream belongs to
    // `target` and is not closed in this function.
    FILE* file = target.openStream();
    if (!file) {
        logCannotOpenTarget(targetPath, errno);
        return 0;
    }
    int bzerror = BZ_OK;
    BZFILE* writer = BZ2_bzWriteOpen(&bzerror, file, kBzipBlockSize100k, kBzipVerbosity, kBzipWorkFactor);
    if (!writer || bzerror != BZ_OK) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "cannot open compression stream: %s, bzerror %d", targetPath, bzerror);
        if (writer) BZ2_bzWriteClose(&bzerror, writer, 1, nullptr, nullptr);
        return 0;
    }
    // Any failure below abandons the writer (freeing it) and the temporary
    // file; the source is never touched.
    auto abandonWriter = [&] {
        // libbz2's close returns early, without freeing the writer, while the
        // stream's error flag is set; nothing more is written when abandoning.
        std::clearerr(file);
        // A separate variable, so that bzerror still holds the original error when it is logged
        // after abandoning. The third argument, 1, tells libbz2 to drop pending output instead of
        // finishing the archive.
        int ignored = BZ_OK;
        BZ2_bzWriteClose(&ignored, writer, 1, nullptr, nullptr);
    };
    for (;;) {
        ssize_t got = readSome(source.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            logErrorReadingSource(sourcePath);
            abandonWriter();
            return 0;
        }
        // libbz2 takes the length as an int; `got` is at most 1024 here, so the cast cannot lose
        // anything.
        BZ2_bzWrite(&bzerror, writer, buffer, static_cast<int>(got));
        if (bzerror != BZ_OK) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "error writing target file: %s, bzerror: %d", targetPath, bzerror);
            abandonWriter();
            return 0;
        }
    }
    // Closing writes the last block and the stream trailer: without them the
    // archive is unreadable, so a close error is a failure.
    BZ2_bzWriteClose(&bzerror, writer, 0, nullptr, nullptr);
    if (bzerror != BZ_OK) {
        // A close that failed on I/O returned without freeing the writer.
        if (bzerror == BZ_IO_ERROR) abandonWriter();
        logErrorClosingBzipTarget(targetPath, bzerror);
        return 0;
    }
    if (!target.commit()) {
        // bzerror is BZ_OK by now, since the archive was closed without error, so a fixed I/O code
        // is logged for the failed commit.
        logErrorClosingBzipTarget(targetPath, BZ_IO_ERROR);
        return 0;
    }
    return 1;
}

bool TPCommonGzipDecompressFile(const char* sourcePath, const char* targetPath) {
    if (!sourcePath || !targetPath) return false;
    double changeTime = 0;
    uint64_t fileSize = 0;
    // The time and size serve only the log lines, but a source that cannot be examined ends the
    // call before the target is opened.
    if (!TPCommonGetFileTimestamps(sourcePath, &changeTime, nullptr, nullptr, &fileSize)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, can't stat, %s", sourcePath);
        return false;
    }
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, from, %s, to, %s, size, %llu, cTime, %.1lf, isOK, %d",
                 sourcePath, targetPath, static_cast<unsigned long long>(fileSize), changeTime, 1);

    std::string buffer(kGzipBufferSize, '\0');
    uint64_t totalRead = 0;
    uint64_t totalWritten = 0;
    bool ok = false;
    TPAtomicFile target(targetPath);
    gzFile gz = nullptr;
    // The target comes first, and gzopen runs only if that worked, so `gz` needs closing only in
    // the last branch. The "e" in the gzopen mode asks for close-on-exec.
    if (!target.open(0666)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, can't open, file_path_to, %s, errno %d",
                     targetPath, errno);
    } else if (!(gz = gzopen(sourcePath, "rbe"))) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonGzipDecompressFile, can't open, file_path_from, %s, errno, %d",
                     sourcePath, errno);
    } else {
        ok = true;
        // gzeof turns true only once a read has asked for more than was left. Content of 20000
        // bytes takes reads of 16384 and 3616 and the loop ends; 32768 bytes take two full reads
        // and a third that returns 0.
        while (!gzeof(gz)) {
            // zlib can fail on bad data without setting errno; clearing it keeps an older value
            // out of the log.
            errno = 0;
            int got = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()));
            // A read of nothing right at the end of the stream is its end, not
            // an error (content that is empty or a multiple of the buffer).
            if (got == 0 && gzeof(gz)) break;
            if (got <= 0) {
                logGzipReadError(sourcePath, errno, got);
                ok = false;
                break;
            }
            totalRead += static_cast<uint64_t>(got);
            size_t written = 0;
            // `written` tells how far a failed write got and is used only in the log.
            if (!TPFileWriteAll(target.fd(), buffer.data(), static_cast<size_t>(got), &written)) {
                logGzipWriteError(targetPath, errno, static_cast<int>(written));
                ok = false;
                break;
            }
            totalWritten += static_cast<uint64_t>(got);
        }
        // A stream cut short also ends with the end-of-file flag set; zlib
        // then reports Z_BUF_ERROR, which is a failed read like any other.
        int gzErrnum = Z_OK;
        // The comma runs gzerror for its output parameter and then tests that. `ok` comes first,
        // so a failure already logged in the loop is not logged again. This must precede gzclose,
        // which frees the state gzerror reads.
        if (ok && (gzerror(gz, &gzErrnum), gzErrnum != Z_OK)) {
            logGzipReadError(sourcePath, errno, 0);
            ok = false;
        }
        gzclose(gz);
        if (ok && !target.commit()) {
            logGzipWriteError(targetPath, errno, static_cast<int>(totalWritten));
            ok = false;
        }
    }
    if (!ok) target.abandon();
    // Compressed size over decompressed size: 250 bytes that expand to 1000 give 0.25. Nothing
    // written gives 0 instead of a division by zero.
    const double compression = totalWritten ? static_cast<double>(fileSize) / static_cast<double>(totalWritten) : 0.0;
    TP_LOG_DEBUG(kTPLogCategoryGeneric,
                 "TPCommonGzipDecompressFile, from, %s, to, %s, isOK, %d, fileSize, %llu, totalReadBytes, %u, "
                 "totalWrittenBytes, %u, compression, %.4lf",
                 sourcePath, targetPath, ok ? 1 : 0, static_cast<unsigned long long>(fileSize),
                 static_cast<unsigned>(totalRead), static_cast<unsigned>(totalWritten), compression);
    return ok;
}

// ---- timestamps ---------------------------------------------------------------------

bool TPCommonGetFileTimestamps(const char* path, double* changeTime, double* modificationTime, double* accessTime,
                               uint64_t* size) {
    struct stat st;
    // A null path takes the same route as a failed stat: warning, false, outputs untouched.
    int ret = path ? ::stat(path, &st) : -1;
    if (ret != 0) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "TPCommonGetFileTimestamps, failed to stat file, %s, ret, %d",
                       path ? path : "(null)", ret);
        return false;
    }
    if (changeTime) *changeTime = absoluteSeconds(st.st_ctim.tv_sec);
    if (modificationTime) *modificationTime = absoluteSeconds(st.st_mtim.tv_sec);
    if (accessTime) *accessTime = absoluteSeconds(st.st_atim.tv_sec);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool TPCommonTouchMTimestamp(const char* path) {
    if (!path) return false;
    // Null times mean the current time for both access and modification.
    int ret = ::utimes(path, nullptr);
    if (ret != 0) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "TPCommonTouchMTimestamp, utimes failed, ret, %d, file, %s", ret, path);
    }
    // Does not affect the result. With every output null, its one effect is the warning when the
    // file cannot be examined.
    TPCommonGetFileTimestamps(path, nullptr, nullptr, nullptr, nullptr);
    return ret == 0;
}

void TPCommonDeleteFileIfExists(const char* path) {
    if (!path) return;
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "TILE: delete file, %s", path);
    struct stat st;
    int ret = ::stat(path, &st);
    unsigned long mtime = ret == 0 ? static_cast<unsigned long>(st.st_mtime) : 0;
    unsigned long ctime = ret == 0 ? static_cast<unsigned long>(st.st_ctime) : 0;
    long long size = ret == 0 ? static_cast<long long>(st.st_size) : 0;
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "TILE: stat, %s, ret, %d, mtime, %lu, ctime, %lu, size, %lld", path, ret, mtime,
                 ctime, size);
    // A file that cannot be examined is not treated as an error. The function returns nothing, so
    // a failed unlink shows up only in the debug log.
    if (ret == 0) {
        int unlinked = ::unlink(path);
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "TILE: unlink, %s, ret, %d", path, unlinked);
    }
}

// ---- HTTP dates -----------------------------------------------------------------------

namespace {

// Parses an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") into Unix seconds.
// Day and month names are read in the C locale whatever the process locale
// is. HTTP dates are always in GMT, so the fields are converted as UTC; a
// zone other than GMT/UTC/UT, trailing text or an impossible date (31 Feb)
// is refused rather than silently misread.
bool parseHttpDate(const char* text, time_t& out) {
    // Created once, on the first call, with initialization that C++ makes thread-safe, and kept
    // for the life of the process. If creation fails, the null stays and each later call is
    // refused too.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!cLocale) return false;
    struct tm fields;
    // strptime fills only the fields its format names, and timegm reads others as well, so the
    // rest must start at zero.
    std::memset(&fields, 0, sizeof fields);
    // The weekday has to be a valid name but is not compared with the date: "Mon, 06 Nov 1994"
    // gives the same time as "Sun, 06 Nov 1994".
    const char* rest = strptime_l(text, "%a, %d %b %Y %T", &fields, cLocale);
    if (!rest) return false;
    while (*rest == ' ') ++rest;
    const char* zone = rest;
    while (*rest && *rest != ' ' && *rest != '\t' && *rest != '\r' && *rest != '\n') ++rest;
    const std::string zoneName(zone, static_cast<size_t>(rest - zone));
    if (zoneName != "GMT" && zoneName != "UTC" && zoneName != "UT") return false;
    while (*rest == ' ' || *rest == '\t' || *rest == '\r' || *rest == '\n') ++rest;
    if (*rest != '\0') return false;
    if (fields.tm_sec > 60) return false;
    // timegm rewrites its argument into a real date, so it gets a copy and `fields` keeps what the
    // text said for the checks below.
    struct tm normalized = fields;
    time_t seconds = timegm(&normalized);
    // -1 is both timegm's error value and the valid time one second before the Unix epoch. That
    // one moment is let through by its fields; tm_year counts from 1900 and tm_mon from 0, so 69
    // and 11 mean December 1969.
    if (seconds == static_cast<time_t>(-1) &&
        !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 && fields.tm_hour == 23 &&
          fields.tm_min == 59 && fields.tm_sec == 59))
        return false;
    // An impossible day rolls over: 31 Feb 2023 becomes 3 Mar, so day and month no longer match
    // and the text is refused.
    if (normalized.tm_mday != fields.tm_mday || normalized.tm_mon != fields.tm_mon ||
        normalized.tm_year != fields.tm_year)
        return false;
    out = seconds;
    return true;
}

}  // namespace

int TPCommonGetTimeFromHttpHeaderAndRtt(const TPDictionaryRef& headers, const double* rtt, double* out) {
    if (!headers || !out) return 0;
    TPStringRef date = headers->getAs<TPString>("Date");
    if (!date) return 0;
    time_t seconds = 0;
    if (!parseHttpDate(date->c_str(), seconds)) return 0;
    const double parsed = static_cast<double>(seconds) - kUnixToAbsolute;
    const double roundTrip = rtt ? *rtt : 0.0;
    // Half the round trip estimates how long the answer was on its way: an rtt of 0.3 moves the
    // time forward by 0.15 s. A null, negative or NaN rtt adds nothing.
    const double half = roundTrip >= 0 ? roundTrip / 2 : 0.0;
    const double adjusted = parsed + half;
    *out = adjusted;
    // The last figure is local clock minus server time, so a positive value means that the local
    // clock is ahead.
    TP_LOG_DEBUG(kTPLogCategoryGeneric,
                 "http date string is converted to timestamp %.3f and adjusted to %.3f by %.3fs RTT (%.3fs diff from "
                 "systime)",
                 parsed, adjusted, roundTrip, absoluteNow() - adjusted);
    return 1;
}

bool TPCommonIsGpsNetworkTestMode() {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "GPS_NETWORK: enabled %d found %d", 0, 0);
    return false;
}
