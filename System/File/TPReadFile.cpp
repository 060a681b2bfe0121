/*
 * Reads a whole regular file into memory under a byte limit and words the reason when that fails.
 * The path variant opens the file and hands the descriptor to the descriptor variant, which checks
 * type and size with fstat and then counts the bytes that really arrive. The text function needs
 * the errnum of the same failed call, because two of its cases are worded from it.
 */
#include "System/File/TPReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "System/File/TPUniqueFd.h"

namespace {
constexpr size_t kChunk = 65536;

TPReadFileError failWith(TPReadFileError error, int value, int* errnum) {
    if (errnum) *errnum = value;
    return error;
}
}  // namespace

TPReadFileError TPReadRegularFileDescriptor(int fd, size_t maxBytes, std::vector<uint8_t>& out, int* errnum) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failWith(TPReadFileError::Read, errno, errnum);
    if (S_ISDIR(st.st_mode)) return failWith(TPReadFileError::Directory, EISDIR, errnum);
    if (!S_ISREG(st.st_mode)) return failWith(TPReadFileError::NotRegular, 0, errnum);
    // Refuses by size before a byte is read: a file of 10 bytes fails with maxBytes 9 and passes
    // with 10.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return failWith(TPReadFileError::TooLarge, EFBIG, errnum);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EINTR means a signal came before any data, so nothing is lost by reading again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith(TPReadFileError::Read, errno, errnum);
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<size_t>(n) > maxBytes) return failWith(TPReadFileError::TooLarge, EFBIG, errnum);
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // The caller's vector is replaced here, after end of file, so a failure halfway leaves it as
    // it was.
    out = std::move(bytes);
    if (errnum) *errnum = 0;
    return TPReadFileError::None;
}

TPReadFileError TPReadRegularFile(const char* path, size_t maxBytes, std::vector<uint8_t>& out, int* errnum) {
    TPUniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return failWith(TPReadFileError::Open, errno, errnum);
    return TPReadRegularFileDescriptor(fd.get(), maxBytes, out, errnum);
}

std::string TPReadFileErrorText(TPReadFileError error, int errnum, size_t maxBytes) {
    switch (error) {
        case TPReadFileError::None: return {};
        case TPReadFileError::Directory: return "it is a directory";
        case TPReadFileError::NotRegular: return "it is not a regular file";
        case TPReadFileError::TooLarge: return "it is larger than " + std::to_string(maxBytes) + " bytes";
        case TPReadFileError::Open:
        case TPReadFileError::Read: return std::strerror(errnum);
    }
    return {};
}
