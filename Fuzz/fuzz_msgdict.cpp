// Message-dictionary frames from untrusted bytes. The first input byte gives
// the number of /dev/null descriptors passed with the frame; the rest is the
// frame (header and body). The decoder must reject or accept without
// crashing; whatever it accepts must encode again and decode to an equal
// value; and once the decoded value is released every passed descriptor is
// closed, whatever the result. Every refusal names itself for the log.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "System/IPC/TPIPCFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t count = data[0] % (kTPIPCMaxFileDescriptors + 4);
    std::vector<int> raw;
    {
        std::vector<TPFileDescriptorRef> fds;
        // Reserved up front, so that no descriptor is open while a vector
        // allocates and could throw past it.
        raw.reserve(count);
        fds.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            raw.push_back(fd);
            fds.push_back(TPFileDescriptor::createAdopting(fd));
        }
        TPIPCFrameHeader header;
        TPDictionaryRef value;
        TPIPCFrameError e = TPIPCDecodeFrame(data + 1, size - 1, fds, header, value);
        fds.clear();
        if (e == TPIPCFrameError::None) {
            if (!value) std::abort();
            TPIPCEncodedFrame again;
            if (TPIPCEncodeFrame(*value, header.flags, header.messageId, header.replyTo, again) != TPIPCFrameError::None)
                std::abort();
            TPIPCFrameHeader header2;
            TPDictionaryRef value2;
            if (TPIPCDecodeFrame(again.bytes.data(), again.bytes.size(), again.fds, header2, value2) !=
                    TPIPCFrameError::None ||
                !TPEqual(value, value2) || header2.flags != header.flags)
                std::abort();
        } else {
            if (value) std::abort();  // outputs untouched on failure
            // Every refusal has its own stable text for the log.
            const std::string name = TPIPCFrameErrorName(e);
            if (name.empty() || name == "unknown error" || name == "no error") std::abort();
        }
    }
    for (int fd : raw)
        if (fcntl(fd, F_GETFD) != -1) std::abort();  // a descriptor outlived its value
    return 0;
}
