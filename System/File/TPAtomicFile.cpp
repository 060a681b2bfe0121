#include "System/File/TPAtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool TPFileWriteAll(int fd, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void TPFileSyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int saved = errno;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    errno = saved;
}

std::string TPAtomicFile::directoryPrefix() const {
    const size_t slash = target_.rfind('/');
    return slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
}

bool TPAtomicFile::open(mode_t mode) {
    abandon();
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
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) return true;
        if (errno == ENAMETOOLONG && !shortNames) {
            shortNames = true;
            continue;
        }
        if (errno != EEXIST) break;
    }
    const int saved = errno;
    temp_.clear();
    errno = saved;
    return false;
}

FILE* TPAtomicFile::openStream() {
    FILE* f = ::fdopen(fd_, "wb");
    if (f) {
        file_ = f;
        fd_ = -1;
    }
    return f;
}

bool TPAtomicFile::commit() {
    if (temp_.empty()) {
        errno = EBADF;
        return false;
    }
    bool ok = true;
    int saved = 0;
    if (file_) {
        ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
        saved = errno;
        if (std::fclose(file_) != 0 && ok) {
            ok = false;
            saved = errno;
        }
        file_ = nullptr;
    } else if (fd_ >= 0) {
        ok = ::fsync(fd_) == 0;
        saved = errno;
        // close() is never retried: after EINTR the descriptor is gone.
        if (::close(fd_) != 0 && ok) {
            ok = false;
            saved = errno;
        }
        fd_ = -1;
    }
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        abandon();
        errno = saved;
        return false;
    }
    temp_.clear();
    TPFileSyncDirectoryOf(target_);
    return true;
}

void TPAtomicFile::abandon() {
    const int saved = errno;
    if (file_) std::fclose(file_);
    if (fd_ >= 0) ::close(fd_);
    file_ = nullptr;
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    errno = saved;
}

bool TPAtomicFileWrite(const std::string& path, const void* bytes, size_t length, mode_t mode) {
    TPAtomicFile file(path);
    if (!file.open(0600)) return false;
    if (!TPFileWriteAll(file.fd(), bytes, length) || ::fchmod(file.fd(), mode) != 0) {
        const int saved = errno;
        file.abandon();
        errno = saved;
        return false;
    }
    return file.commit();
}
