#include "System/Value/TPFileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

TPFileDescriptorRef TPFileDescriptor::createWithDuplicate(int fd) {
    if (fd < 0) return nullptr;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    return createAdopting(copy);
}

TPFileDescriptorRef TPFileDescriptor::createAdopting(int fd) {
    if (fd < 0) return nullptr;
    // Ownership passes even when the object cannot be made: the descriptor
    // is closed rather than left to nobody.
    try {
        return std::make_shared<TPFileDescriptor>(Token{}, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

int TPFileDescriptor::copyDescriptor() const { return fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

TPFileDescriptor::~TPFileDescriptor() {
    // close() is never retried: after EINTR the descriptor is already gone.
    if (fd_ >= 0) ::close(fd_);
}

std::string TPFileDescriptor::description() const { return "<fd " + std::to_string(fd_) + ">"; }
