/*
 * Keeps the last capacity_ bytes written to a stdio stream made with fopencookie. Text goes from
 * stdio's own buffer through cookieWrite to ringWrite, which wraps around storage_; dumpTo and
 * copyContents flush the stream first, then read the ring from its oldest part. Storage and stream
 * are made together in stream() and released together through cookieClose. Flushing or closing
 * under the lock calls back into methods that lock again, so mutex_ has to be recursive.
 */
#include "Shared/Logging/TPCircularLogBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

TPCircularLogBuffer::TPCircularLogBuffer(int32_t capacity) : capacity_(capacity > 0 ? capacity : 0) {}

TPCircularLogBuffer::~TPCircularLogBuffer() { close(); }

FILE* TPCircularLogBuffer::stream() {
    TPMutexLocker lock(mutex_);
    if (stream_) return stream_;
    if (capacity_ <= 0) return nullptr;
    storage_.reset(new (std::nothrow) char[static_cast<size_t>(capacity_)]);
    if (!storage_) return nullptr;
    // The read and seek callbacks stay null, so the stream can only be written.
    cookie_io_functions_t functions{};
    functions.write = &TPCircularLogBuffer::cookieWrite;
    functions.close = &TPCircularLogBuffer::cookieClose;
    stream_ = fopencookie(this, "w", functions);
    if (!stream_) {
        storage_.reset();
        return nullptr;
    }
    writePos_ = 0;
    fill_ = 0;
    return stream_;
}

ssize_t TPCircularLogBuffer::cookieWrite(void* cookie, const char* bytes, size_t n) {
    return static_cast<TPCircularLogBuffer*>(cookie)->ringWrite(bytes, n);
}

// The stream's own close: the storage goes with it.
int TPCircularLogBuffer::cookieClose(void* cookie) {
    auto* self = static_cast<TPCircularLogBuffer*>(cookie);
    TPMutexLocker lock(self->mutex_);
    self->stream_ = nullptr;
    self->releaseStorage();
    return 0;
}

// Copies the bytes in pieces that end at the end of the storage, wrapping
// around; glibc's cookie streams treat a short write as an error instead of
// calling again with the rest, so the whole write is consumed here.
ssize_t TPCircularLogBuffer::ringWrite(const char* bytes, size_t n) {
    TPMutexLocker lock(mutex_);
    if (!storage_) return 0;
    size_t left = n;
    // With capacity 8 and 12 bytes from position 0, the first pass copies 8 and wraps to 0, the
    // second copies 4 over the oldest; writePos_ ends at 4 and fill_ stays 8.
    while (left > 0) {
        const size_t room = static_cast<size_t>(capacity_ - writePos_);
        const int32_t k = static_cast<int32_t>(std::min(left, room));
        std::memcpy(storage_.get() + writePos_, bytes, static_cast<size_t>(k));
        writePos_ = (writePos_ + k) % capacity_;
        fill_ = std::min(fill_ + k, capacity_);
        bytes += k;
        left -= static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(n);
}

namespace {
void writeText(FILE* out, const char* bytes, size_t n) {
    std::fwrite(bytes, 1, strnlen(bytes, n), out);
}
}  // namespace

int32_t TPCircularLogBuffer::dumpTo(FILE* out) {
    TPMutexLocker lock(mutex_);
    if (!storage_) return 0;
    // Bytes still in stdio's buffer reach the ring only now, so fill_ and writePos_ must be read
    // after this.
    if (stream_) std::fflush(stream_);
    const int32_t held = fill_;
    if (out) {
        // In a full ring the oldest byte is at writePos_, so the tail goes out first; before that
        // the data starts at 0 and the second part is everything.
        if (fill_ == capacity_) writeText(out, storage_.get() + writePos_, static_cast<size_t>(capacity_ - writePos_));
        writeText(out, storage_.get(), static_cast<size_t>(writePos_));
    }
    writePos_ = 0;
    fill_ = 0;
    return held;
}

int32_t TPCircularLogBuffer::copyContents(std::unique_ptr<char[]>& out) {
    TPMutexLocker lock(mutex_);
    out.reset();
    if (!storage_) return 0;
    if (stream_) std::fflush(stream_);
    if (fill_ == 0) return 0;
    // Exactly fill_ bytes with no terminator, so callers need the returned length.
    out.reset(new (std::nothrow) char[static_cast<size_t>(fill_)]);
    if (!out) return 0;
    size_t pos = 0;
    if (fill_ == capacity_) {
        pos = static_cast<size_t>(capacity_ - writePos_);
        std::memcpy(out.get(), storage_.get() + writePos_, pos);
    }
    std::memcpy(out.get() + pos, storage_.get(), static_cast<size_t>(writePos_));
    return fill_;
}

bool TPCircularLogBuffer::close() {
    TPMutexLocker lock(mutex_);
    const bool had = storage_ != nullptr;
    if (stream_) {
        FILE* s = stream_;
        std::fclose(s);  // cookieClose releases the storage and clears stream_
    }
    releaseStorage();
    return had;
}

bool TPCircularLogBuffer::releaseStorage() {
    const bool had = storage_ != nullptr;
    storage_.reset();
    writePos_ = 0;
    fill_ = 0;
    return had;
}
