// Entry point of the oom_<target> fuzz programs: the first two input bytes
// (little-endian) choose the allocation that fails, 0 for none, and the rest
// is the target's input. A leak on the failure path is a finding.
#include <cstdint>
#include <cstdlib>

#include "Fuzz/TPFuzzOOM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t failAt = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
    TPFuzzOOMRun run = TPFuzzOOMRunTarget(data + 2, size - 2, failAt);
    if (TPFuzzOOMReport(run, failAt, "input")) std::abort();
    return 0;
}
