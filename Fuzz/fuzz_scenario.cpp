// Scenario-file bytes through the simulation service's scenario reader: what
// it accepts must be a list of valid locations that writes back and reads
// again as the same list.
//
// An input that starts with the byte 0xF5 (never the start of a property
// list) goes through the file reader instead: the next byte picks the file's
// read bits and the caller's identity, the rest is the file. The reader gives
// exactly what the parse gives when that caller may read the file, and
// refuses otherwise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Daemon/Services/TPSimulationScenario.h"

namespace {

void readFile(uint8_t access, const uint8_t* data, size_t size) {
    // The file belongs to a user other than the superuser, so that the owner's
    // bits are the ones that count for the owner. Giving it away takes the
    // superuser; elsewhere (an unprivileged test run) this path is skipped.
    constexpr uid_t kOwner = 4242;
    constexpr gid_t kGroup = 4343;
    static const int fd = [] {
        int f = memfd_create("scenario", MFD_CLOEXEC);
        if (f >= 0 && fchown(f, kOwner, kGroup) != 0) {
            close(f);
            f = -1;
        }
        return f;
    }();
    if (fd < 0) return;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0) __builtin_trap();
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    const mode_t mode = ((access & 1) ? S_IRUSR : 0) | ((access & 2) ? S_IRGRP : 0) | ((access & 4) ? S_IROTH : 0);
    if (fchmod(fd, mode) != 0) __builtin_trap();
    // The caller: the superuser, the file's owner, another user of the
    // file's group, or a stranger.
    uid_t uid = kOwner + 1;
    gid_t gid = kGroup + 1;
    switch ((access >> 3) & 3) {
    case 0: uid = 0, gid = 0; break;
    case 1: uid = kOwner; break;
    case 2: gid = kGroup; break;
    case 3: break;
    }
    const bool relative = (access & 0x40) != 0;
    const bool mayRead = uid == 0 || (uid == kOwner   ? (mode & S_IRUSR) != 0
                                      : gid == kGroup ? (mode & S_IRGRP) != 0
                                                      : (mode & S_IROTH) != 0);
    std::vector<TPClientLocation> viaFile, direct;
    std::string error, directError;
    const bool ok = TPSimulationScenarioReadFile(relative ? path.substr(1) : path, uid, gid, viaFile, &error);
    if (!ok && error.empty()) __builtin_trap();
    if (relative || !mayRead || size > kTPScenarioMaxBytes) {
        if (ok) __builtin_trap();  // read on behalf of a caller who may not
        return;
    }
    const bool directOk = TPSimulationScenarioParse(data, size, direct, &directError);
    if (ok != directOk || (ok && (viaFile.size() != direct.size() ||
                                  std::memcmp(viaFile.data(), direct.data(),
                                              direct.size() * sizeof(TPClientLocation)) != 0)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xF5) {
        readFile(data[1], data + 2, size - 2);
        return 0;
    }
    std::vector<TPClientLocation> locations;
    std::string error;
    if (!TPSimulationScenarioParse(data, size, locations, &error)) {
        if (error.empty()) __builtin_trap();  // every refusal says why
        return 0;
    }
    if (locations.empty() || locations.size() > kTPScenarioMaxLocations) __builtin_trap();
    for (const TPClientLocation& r : locations) {
        double lat = r.coordinate.latitude, lon = r.coordinate.longitude;
        if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) __builtin_trap();
        if (!(r.horizontalAccuracy > 0) || !std::isfinite(r.horizontalAccuracy)) __builtin_trap();
        if (r.type < 1 || r.type > 255) __builtin_trap();
    }
    for (TPPropertyListFormat format : {TPPropertyListFormat::Binary, TPPropertyListFormat::XML}) {
        std::vector<uint8_t> bytes;
        if (!TPSimulationScenarioWrite(locations, format, bytes, &error)) __builtin_trap();
        std::vector<TPClientLocation> again;
        if (!TPSimulationScenarioParse(bytes.data(), bytes.size(), again, &error)) __builtin_trap();
        if (again.size() != locations.size()) __builtin_trap();
        if (std::memcmp(again.data(), locations.data(), locations.size() * sizeof(TPClientLocation)) != 0)
            __builtin_trap();
    }
    return 0;
}
