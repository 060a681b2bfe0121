// The receive buffer of one IPC connection: bytes read but not yet taken by
// a whole frame. Unlike a std::vector it never zero-fills what a read is
// about to overwrite, and it gives its memory back once drained, so that an
// idle connection costs a few hundred bytes rather than a read chunk.
//
// Thread rule: not thread-safe; the connection's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class TPIPCReadBuffer {
public:
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Room for at least `n` bytes in all.
    void reserve(size_t n) {
        if (n <= capacity_) return;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);  // not value-initialised
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = n;
    }
    // Spare room at the end, and how much of it a read filled.
    uint8_t* tail() { return data_.get() + size_; }
    size_t spare() const { return capacity_ - size_; }
    void commit(size_t n) { size_ += n; }
    void append(const uint8_t* bytes, size_t n) {
        if (spare() < n) reserve(size_ + n < 2 * capacity_ ? 2 * capacity_ : size_ + n);
        std::memcpy(tail(), bytes, n);
        size_ += n;
    }
    // Drops the first `n` bytes.
    void eraseFront(size_t n) {
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    void clear() { size_ = 0; }
    // Gives the memory back (the buffer must be empty).
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
