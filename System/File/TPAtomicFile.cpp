/*
 * Replaces a file in one step: the new contents go to a temporary in the target's directory, are
 * synced, and are then renamed over the target, so a reader opening it gets the old contents or
 * the new. A TPAtomicFile goes through open(), writes by descriptor or openStream(), then commit()
 * or abandon(). Cleanup paths save and restore errno so that the caller sees the original failure.
 * The free functions write in full, sync a directory, clear leftover temporaries, move a file
 * aside and read with a size limit.
 */
#include "System/File/TPAtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "System/File/TPFileOps.h"
#include "System/File/TPReadFile.h"

namespace {

// Regular files practically never return EINTR; a call that keeps doing so
// without progress is treated as failing.
constexpr int kMaxInterruptedWrites = 64;

// "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Short writes continue at the offset reached. The count of interruptions restarts after a call
// that returns without error, so only 64 in a row end the loop with EINTR. `written` reports the
// bytes done on failure too.
bool TPFileWriteAll(int fd, const void* bytes, size_t length, size_t* written) {
    const TPFileOps& ops = TPFileOpsCurrent();
    const auto* p = static_cast<const uint8_t*>(bytes);
    int interrupted = 0;
    size_t done = 0;
    bool ok = true;
    while (done < length) {
        ssize_t n = ops.write(fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR && ++interrupted < kMaxInterruptedWrites) continue;
            ok = false;
            break;
        }
        interrupted = 0;
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return ok;
}

bool TPFileSyncDirectoryOf(const std::string& path) {
    const TPFileOps& ops = TPFileOpsCurrent();
    const int saved = errno;
    const std::string directory = directoryOf(path);
    int fd, interrupted = 0;
    do {
        fd = ops.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR && ++interrupted < kMaxInterruptedWrites);
    if (fd < 0) {
        // A directory we may write but not read cannot be synced by us.
        if (errno == EACCES) {
            errno = saved;
            return true;
        }
        return false;
    }
    // EINVAL counts as success, for file systems that cannot sync a directory. The result is taken
    // before close(), which may change errno.
    int error = ops.fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ops.close(fd);
    errno = error ? error : saved;
    return error == 0;
}

// Keeps the slash and is empty for a bare name, so a file name can be appended directly: "/a/f"
// gives "/a/".
std::string TPAtomicFile::directoryPrefix() const {
    const size_t slash = target_.rfind('/');
    return slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
}

bool TPAtomicFile::open(mode_t mode) {
    abandon();
    const TPFileOps& ops = TPFileOpsCurrent();
    bool shortNames = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (auto& b : random) b = static_cast<unsigned char>(std::rand());
        }
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                      random[3], random[4], random[5]);
        // Beside the target under its own name plus a suffix; when that name
        // would be too long, a short hidden name in the same directory.
        temp_ = shortNames ? directoryPrefix() + ".tp" + suffix : target_ + suffix;
        // O_EXCL makes an existing name fail with EEXIST, and the loop then draws a new suffix, so
        // the file opened is one created here. Target "/a/f" with random bytes 1 to 6 gives
        // "/a/f.tmp-010203040506".
        fd_ = ops.open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) return true;
        if (errno == ENAMETOOLONG && !shortNames) {
            shortNames = true;
            continue;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    const int saved = errno;
    temp_.clear();
    errno = saved;
    return false;
}

ssize_t TPAtomicFile::streamWrite(void* cookie, const char* bytes, size_t length) {
    auto* self = static_cast<TPAtomicFile*>(cookie);
    // After the first failure nothing more is written, so later data cannot land behind a gap, and
    // the first errno is kept for commit().
    if (self->streamError_ == 0 && TPFileWriteAll(self->fd_, bytes, length)) return static_cast<ssize_t>(length);
    if (self->streamError_ == 0) self->streamError_ = errno;
    errno = self->streamError_;
    return 0;  // stdio's sign of a failed write: the stream's error flag is set
}

FILE* TPAtomicFile::openStream() {
    if (fd_ < 0) {
        errno = EBADF;
        return nullptr;
    }
    if (file_) return file_;
    // The stream only buffers; the descriptor stays ours, so closing the
    // stream neither syncs nor closes it.
    cookie_io_functions_t functions{};
    functions.write = &TPAtomicFile::streamWrite;
    file_ = ::fopencookie(this, "wb", functions);
    return file_;
}

bool TPAtomicFile::commit() {
    if (temp_.empty() || fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const TPFileOps& ops = TPFileOpsCurrent();
    int error = 0;
    if (file_) {
        // Flushing sends the buffered bytes through streamWrite(), so it has to come before the
        // fsync. EIO stands in when stdio reports a failure that streamWrite() did not record.
        if (std::fflush(file_) != 0 || std::ferror(file_)) error = streamError_ ? streamError_ : EIO;
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!error && streamError_) error = streamError_;
    // An fsync error is final: it is not retried and nothing is renamed.
    if (!error && ops.fsync(fd_) != 0) error = errno;
    // close() is never retried: after EINTR the descriptor is gone.
    if (ops.close(fd_) != 0 && !error) error = errno;
    // Reset so that abandon() does not close the same number again, when another thread may
    // already have been given it.
    fd_ = -1;
    if (!error && ops.rename(temp_.c_str(), target_.c_str()) != 0) error = errno;
    if (error) {
        abandon();
        errno = error;
        return false;
    }
    temp_.clear();
    // The target is already replaced at this point: false means that the directory could not be
    // synced, not that the old contents remain.
    return TPFileSyncDirectoryOf(target_);
}

void TPAtomicFile::abandon() {
    const TPFileOps& ops = TPFileOpsCurrent();
    const int saved = errno;
    if (file_) {
        // Whatever the stream still buffers is discarded, not written.
        streamError_ = ECANCELED;
        // fclose() flushes through streamWrite(), which refuses the bytes because of the error set
        // above.
        std::fclose(file_);
    }
    if (fd_ >= 0) ops.close(fd_);
    file_ = nullptr;
    fd_ = -1;
    streamError_ = 0;
    if (!temp_.empty()) ops.unlink(temp_.c_str());
    temp_.clear();
    errno = saved;
}

bool TPAtomicFileWrite(const std::string& path, const void* bytes, size_t length, mode_t mode) {
    TPAtomicFile file(path);
    // Created private and given its final mode only once the contents are complete; fchmod() also
    // sets that mode without applying the umask.
    if (!file.open(0600)) return false;
    if (!TPFileWriteAll(file.fd(), bytes, length) || TPFileOpsCurrent().fchmod(file.fd(), mode) != 0) {
        const int saved = errno;
        file.abandon();
        errno = saved;
        return false;
    }
    return file.commit();
}

size_t TPAtomicFileRemoveStaleTemporaries(const std::string& target) {
    const std::string directory = directoryOf(target);
    const size_t slash = target.rfind('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
    DIR* dir = opendir(directory.c_str());
    if (!dir) return 0;
    size_t removed = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test leaves room for exactly the 12 hex digits that open() makes from 6
        // random bytes: for target "f", "f.tmp-0123456789ab" matches and "f.tmp-old" does not.
        if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool hex = true;
        for (size_t i = prefix.size(); i < name.size(); ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(name[i]));
        if (!hex) continue;
        // unlinkat on the directory's descriptor: nothing but this entry goes.
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

std::string TPFileSetAside(const std::string& path) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".corrupt-" + stamp;
    for (int n = 0; n < 1000; ++n) {
        // The stamp has a resolution of one second, so further copies within the same second get
        // "-1", "-2" and so on up to "-999".
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE: an earlier set-aside copy is never overwritten.
        int moved = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        // File systems without the flag: a hard link fails on an existing name too.
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS) && link(path.c_str(), aside.c_str()) == 0)
            moved = unlink(path.c_str());
        if (moved == 0) {
            TPFileSyncDirectoryOf(aside);
            return aside;
        }
        // EEXIST from either the rename or the link moves on to the next number; another error
        // ends the search with errno left for the caller.
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

bool TPFileReadBounded(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out) {
    out.clear();
    int errnum = 0;
    switch (TPReadRegularFile(path.c_str(), maxBytes, out, &errnum)) {
        case TPReadFileError::None: return true;
        case TPReadFileError::Directory: errno = EISDIR; return false;
        case TPReadFileError::NotRegular: errno = EINVAL; return false;
        case TPReadFileError::TooLarge: errno = EFBIG; return false;
        case TPReadFileError::Open:
        case TPReadFileError::Read: errno = errnum ? errnum : EIO; return false;
    }
    // Reached only if the reader returns a value outside the cases above.
    errno = EIO;
    return false;
}
