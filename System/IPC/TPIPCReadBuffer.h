// The receive buffer of one IPC connection: bytes read but not yet taken by
// a whole frame. Unlike a std::vector it never zero-fills what a read is
// about to overwrite, it gives its memory back once drained, and it can
// borrow the reading thread's chunk: a read into an empty buffer is parsed
// where it landed, and only the unfinished end of it is copied into memory
// of the buffer's own. An idle connection thus holds no buffer at all.
//
// Thread rule: not thread-safe; the connection's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class TPIPCReadBuffer {
public:
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool borrowed() const { return data_ != nullptr && !owned_; }

    // Room for at least `n` bytes in all, in memory of its own.
    void reserve(size_t n) {
        if (n <= capacity_ && !borrowed()) return;
        if (n < size_) n = size_;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);  // not value-initialised
        if (size_) std::memcpy(bigger.get(), data_, size_);
        owned_ = std::move(bigger);
        data_ = owned_.get();
        capacity_ = n;
    }
    // Spare room at the end, and how much of it a read filled.
    uint8_t* tail() { return data_ + size_; }
    size_t spare() const { return borrowed() ? 0 : capacity_ - size_; }
    void commit(size_t n) { size_ += n; }
    void append(const uint8_t* bytes, size_t n) {
        if (spare() < n) reserve(size_ + n < 2 * capacity_ ? 2 * capacity_ : size_ + n);
        std::memcpy(tail(), bytes, n);
        size_ += n;
    }
    // Takes `n` bytes at `chunk` (which the caller keeps) as the contents of
    // this empty buffer, until settle() or clear().
    void borrow(uint8_t* chunk, size_t n) {
        release();
        data_ = chunk;
        size_ = capacity_ = n;
    }
    // Ends a borrow keeping the bytes from `start` on (now at offset 0).
    void settle(size_t start) {
        if (!borrowed()) return;
        const uint8_t* rest = data_ + start;
        const size_t n = size_ - start;
        release();
        if (n) append(rest, n);
    }
    // Drops the first `n` bytes.
    void eraseFront(size_t n) {
        std::memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }
    // Empty; a borrow ends.
    void clear() {
        size_ = 0;
        if (borrowed()) release();
    }
    // Gives the memory back.
    void release() {
        owned_.reset();
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    uint8_t* data_ = nullptr;  // owned_ or a borrowed chunk
    std::unique_ptr<uint8_t[]> owned_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
