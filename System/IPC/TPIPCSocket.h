// The socket calls of the IPC layer: partial sends and receives with passed
// descriptors, on the shared Unix-socket calls. Every call retries EINTR
// itself and never raises SIGPIPE.
//
// Thread rule: any thread; the caller serialises use of one descriptor.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

#include "System/Value/TPFileDescriptor.h"

// Sends up to the bytes of `count` buffers, in order, with one call and
// without blocking, with `fds` (when not null and not empty) attached to
// them. Returns the bytes sent, or -1 with errno (EAGAIN when the socket
// buffer is full).
ssize_t TPIPCSendSome(int fd, const iovec* iov, size_t count, const std::vector<TPFileDescriptorRef>* fds);

// Receives up to `length` bytes without blocking. Descriptors passed with
// them are appended to `fds` (adopted, close-on-exec) whatever else happens,
// so that none leaks; control messages of other kinds are ignored.
// `truncated` is set when the kernel had to drop descriptors (MSG_CTRUNC):
// the stream can no longer be trusted. Returns the bytes received, 0 at the
// end of the stream, or -1 with errno.
ssize_t TPIPCReceiveSome(int fd, void* bytes, size_t length, std::vector<TPFileDescriptorRef>& fds,
                         bool& truncated);
