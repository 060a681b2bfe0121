// NMEA 0183 bytes through the replay source's NMEA reader, with the checks
// every track reader's output must pass.
#include "Fuzz/fuzz_track_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return TPFuzzCheckTrack(TPNMEAParse, data, size);
}
