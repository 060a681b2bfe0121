// Preferences-file bytes through the domain's file reader: the parse that
// synchronize() applies to whatever it finds on disk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Preferences/TPPreferencesDomain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TPDictionaryRef dict;
    std::string error;
    if (TPPreferencesDomain::parseFileContents(data, size, dict, &error)) {
        // Whatever parses must be a dictionary of property-list values.
        if (!dict || !TPPreferencesDomain::isPropertyListValue(dict)) __builtin_trap();
        for (const auto& entry : dict->entries()) (void)entry.first.size();
    }
    return 0;
}
