// TPCircularLogBuffer: an in-memory ring of log text behind a write-only
// stdio stream. Once full, new bytes overwrite the oldest, so the buffer
// always holds the most recent `capacity` bytes; it can be dumped to a file
// (oldest first) when something goes wrong.
//
// Thread rule: every member takes the buffer's own recursive mutex, so any
// thread may call them. The stream itself is a stdio stream with its own
// lock; its writes and dumpTo() must not race from two threads (the logger
// uses both only under its own mutex).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "Shared/Foundation/TPMutex.h"

class TPCircularLogBuffer {
public:
    explicit TPCircularLogBuffer(int32_t capacity);
    ~TPCircularLogBuffer();
    TPCircularLogBuffer(const TPCircularLogBuffer&) = delete;
    TPCircularLogBuffer& operator=(const TPCircularLogBuffer&) = delete;

    // The write stream; the first call allocates the storage. Null when the
    // storage cannot be had.
    FILE* stream();
    int32_t capacity() const { return capacity_; }

    // Writes the held bytes, oldest first, to `out` and empties the buffer.
    // Each of the two parts is written as text: a zero byte ends it. Returns
    // the number of bytes held before.
    int32_t dumpTo(FILE* out);
    // A caller-owned copy of the held bytes, oldest first; null and 0 when
    // there is nothing.
    int32_t copyContents(std::unique_ptr<char[]>& out);
    // Closes the stream and frees the storage; true when storage existed.
    bool close();

private:
    static ssize_t cookieWrite(void* cookie, const char* bytes, size_t n);
    static int cookieClose(void* cookie);
    ssize_t ringWrite(const char* bytes, size_t n);
    bool releaseStorage() TP_REQUIRES(mutex_);

    const int32_t capacity_;
    BasicMutex mutex_{"TPCircularLogBuffer", true};
    FILE* stream_ TP_GUARDED_BY(mutex_) = nullptr;
    std::unique_ptr<char[]> storage_ TP_GUARDED_BY(mutex_);  // capacity_ bytes
    int32_t writePos_ TP_GUARDED_BY(mutex_) = 0;  // always below capacity_
    int32_t fill_ TP_GUARDED_BY(mutex_) = 0;  // at most capacity_
};
