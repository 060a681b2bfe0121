// Bounded whole-file reading, the one way readers of configuration, tracks,
// scenarios and stores take a file in. The file is opened without following
// it into a terminal (O_NOCTTY) and without blocking on a FIFO (O_NONBLOCK),
// must be a regular file, and may hold at most `maxBytes`; the descriptor is
// closed on every way out, exceptions included.
//
// Thread rule: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TPReadFileError {
    None,
    Open,        // the system refused to open it (errnum says why)
    Directory,   // it is a directory
    NotRegular,  // a device, FIFO or socket
    TooLarge,    // more than maxBytes
    Read,        // a read failed (errnum says why)
};

// Reads the file at `path` into `out` (replaced only on success). On failure
// `errnum` (when given) receives the system's error number, or 0.
TPReadFileError TPReadRegularFile(const char* path, size_t maxBytes, std::vector<uint8_t>& out,
                                  int* errnum = nullptr);
// The same for an open descriptor (a file a client opened and passed); the
// descriptor stays the caller's.
TPReadFileError TPReadRegularFileDescriptor(int fd, size_t maxBytes, std::vector<uint8_t>& out,
                                            int* errnum = nullptr);

// The reason in words: "it is a directory", "it is not a regular file",
// "it is larger than N bytes" or the system's text for `errnum`.
std::string TPReadFileErrorText(TPReadFileError error, int errnum, size_t maxBytes);
