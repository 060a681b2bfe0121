// A file descriptor as a value, as IPC dictionaries carry it. The object owns
// its own duplicate of the descriptor it was made from and closes it when
// released; callers that want to keep a descriptor take a duplicate.
#pragma once

#include "System/Value/TPObject.h"

class TPFileDescriptor;
using TPFileDescriptorRef = std::shared_ptr<TPFileDescriptor>;

class TPFileDescriptor final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDFileDescriptor;
    // Duplicates `fd` (close-on-exec); null when `fd` is invalid or cannot be
    // duplicated.
    static TPFileDescriptorRef createWithDuplicate(int fd);
    // Takes ownership of `fd` (no duplicate); null for a negative descriptor.
    // Closes `fd` when the object cannot be allocated (std::bad_alloc).
    static TPFileDescriptorRef createAdopting(int fd);

    // The descriptor owned by this object; valid while it lives.
    int fd() const { return fd_; }
    // A new duplicate owned by the caller, or -1.
    int copyDescriptor() const;

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPFileDescriptor"; }
    std::string description() const override;

    struct Token {};
    TPFileDescriptor(Token, int fd) : fd_(fd) {}
    ~TPFileDescriptor() override;
    TPFileDescriptor(const TPFileDescriptor&) = delete;
    TPFileDescriptor& operator=(const TPFileDescriptor&) = delete;

private:
    int fd_;
};
