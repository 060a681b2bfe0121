// The store's files: reading a whole property-list file into a store, and
// writing one atomically in either format.
#include "Shared/Foundation/TPNameValuePair.h"

#include "System/File/TPAtomicFile.h"
#include "System/File/TPUniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Shared/Logging/TPLogSite.h"

namespace {

void logCouldNotDeserializeFrom(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not deserialize property list from %s", path);
}
void logErrorReadingFile(bool missing, const char* path, const char* reason) {
    // A missing file is an expected condition (first run): debug level only.
    TPLogLevelWord word = missing ? TPLogLevelWord::Debug : TPLogLevelWord::Error;
    TP_LOG(kTPLogCategoryGeneric, word, "Error reading file %s: %s", path, reason);
}
void logCouldNotSerializeFor(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Could not serialize data for file %s", path);
}
void logCouldNotCreateFileLocation(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Could not create YKURL for file: %s", path);
}
void logCouldNotWriteToDisk(const char* path) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Could not write data to disk %s", path);
}

// Reads a whole file; on failure returns false with errno-style `err`.
bool readWholeFile(const char* path, std::vector<uint8_t>& out, int& err) {
    // Owned, so that a failed allocation while reading closes it too.
    TPUniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        err = EISDIR;
        return false;
    }
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return true;
}

// The process umask, read without changing it (umask(2) would race with
// other threads creating files).
mode_t currentUmask() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned int value;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value) & 0777;
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

}  // namespace

bool TPNameValuePair::loadFromFile(const char* path) {
    std::vector<uint8_t> data;
    int err = 0;
    if (!path || !*path) {
        logErrorReadingFile(false, path ? path : "(null)", std::strerror(EINVAL));
        return false;
    }
    if (!readWholeFile(path, data, err)) {
        logErrorReadingFile(err == ENOENT, path, std::strerror(err));
        return false;
    }
    if (!deserialize(data)) {
        logCouldNotDeserializeFrom(path);
        return false;
    }
    return true;
}

bool TPNameValuePair::saveToFile(const char* path) const {
    Data data;
    if (!serialize(data)) {
        logCouldNotSerializeFor(path ? path : "(null)");
        return false;
    }
    return writeDataToFile(path, data);
}

bool TPNameValuePair::saveToBinaryFile(const char* path) const {
    Data data;
    if (!serializeBinary(data)) {
        logCouldNotSerializeFor(path ? path : "(null)");
        return false;
    }
    return writeDataToFile(path, data);
}

// Atomic replacement: the bytes go to a new temporary file in the target's
// directory (O_EXCL|O_NOFOLLOW, so an existing name or a planted link is never
// followed), are flushed, and the file is renamed over the target; then the
// directory is flushed so that the rename survives a crash. The temporary
// file gets the target's permission bits when the target exists, else 0644
// less the umask. Every failure removes the temporary file and leaves the
// target untouched.
bool TPNameValuePair::writeDataToFile(const char* path, const Data& data) const {
    if (!path || !*path) {
        logCouldNotCreateFileLocation(path ? path : "(null)");
        return false;
    }
    std::string target = path;
    if (target.front() != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            logCouldNotCreateFileLocation(path);
            return false;
        }
        target = std::string(cwd) + "/" + target;
    }
    size_t slash = target.rfind('/');
    std::string directory = slash == 0 ? "/" : target.substr(0, slash);
    std::string base = target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        logCouldNotCreateFileLocation(path);
        return false;
    }

    mode_t mode = 0644 & ~currentUmask();
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;

    if (!TPAtomicFileWrite(target, data.data(), data.size(), mode)) {
        logCouldNotWriteToDisk(path);
        return false;
    }
    return true;
}
