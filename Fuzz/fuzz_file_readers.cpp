// Bytes written to a file and read back by the readers that take whole files
// in: a track file, a name-value store's file and the bounded reader under
// them. Under the allocation-fault replay, every failing allocation must
// leave no descriptor open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Daemon/Sources/TPTrack.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/File/TPReadFile.h"

namespace {
// One file per process, named once (outside any armed window: the first,
// unarmed run makes it).
const char* scratchPath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/tp-fuzz-readers-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) std::abort();
        ::close(fd);
        return std::string(pattern);
    }();
    return path.c_str();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = scratchPath();
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);

    std::vector<uint8_t> bytes;
    if (TPReadRegularFile(path, 1 << 20, bytes) == TPReadFileError::None && bytes.size() != size) std::abort();
    std::string error;
    std::vector<uint8_t> track;
    if (TPTrackReadFile(path, track, &error) && track.size() != size) std::abort();
    TPNameValuePair store;
    store.loadFromFile(path);
    return 0;
}
