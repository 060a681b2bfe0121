// One owner for a file descriptor: closed when the owner goes, also when an
// exception (std::bad_alloc among them) leaves the scope that opened it.
//
// Thread rule: one owner, one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

class TPUniqueFd {
public:
    TPUniqueFd() = default;
    explicit TPUniqueFd(int fd) : fd_(fd) {}
    ~TPUniqueFd() { reset(); }
    TPUniqueFd(TPUniqueFd&& other) noexcept : fd_(other.release()) {}
    TPUniqueFd& operator=(TPUniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    TPUniqueFd(const TPUniqueFd&) = delete;
    TPUniqueFd& operator=(const TPUniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
