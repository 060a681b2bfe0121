// The same bytes through the preferences domain's three readers of outside
// input: the preferences-file parse that synchronize() applies to whatever it
// finds on disk, the domain-name check, and the machine-id file reader.
//
// What the file parse accepts is a dictionary of property-list values that the
// domain's own writer (XML) saves and the parse reads back unchanged. An
// accepted domain name keeps the naming rules; an accepted machine id comes
// back as the canonical upper-case UUID text of its 32 digits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "Fuzz/fuzz_plist_roundtrip_compare.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Preferences/TPPreferencesDomain.h"

namespace {

void fileContents(const uint8_t* data, size_t size) {
    TPDictionaryRef dict;
    std::string error;
    if (!TPPreferencesDomain::parseFileContents(data, size, dict, &error)) {
        if (error.empty() || dict) std::abort();  // every refusal says why; output untouched
        return;
    }
    if (!dict || !TPPreferencesDomain::isPropertyListValue(dict)) std::abort();
    std::vector<uint8_t> xml;
    if (!TPPropertyListCreateData(dict, TPPropertyListFormat::XML, xml, &error)) return;
    TPDictionaryRef again;
    if (!TPPreferencesDomain::parseFileContents(xml.data(), xml.size(), again, &error)) std::abort();
    if (!TPFuzzSameValue(dict, again)) std::abort();
}

void domainName(std::string_view name) {
    std::string error;
    if (!TPPreferencesDomain::isValidDomainName(name, &error)) {
        if (error.empty()) std::abort();
        return;
    }
    if (name.empty() || name.size() > 200 || name.front() == '.' || name.find("..") != std::string_view::npos ||
        name.find('/') != std::string_view::npos || !TPIsValidUTF8(name))
        std::abort();
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) std::abort();
}

// The machine-id text lives in a memory file reached through /proc, so that
// the reader sees it as the file it normally opens.
void machineId(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("machine-id", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    std::string uuid, error;
    if (!TPPreferencesDomain::readHostUUID(path, uuid, &error)) {
        if (error.empty() || !uuid.empty()) std::abort();
        return;
    }
    if (uuid.size() != 36) std::abort();
    size_t digit = 0;
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-') std::abort();
            continue;
        }
        if (digit >= size || std::toupper(data[digit]) != uuid[i] || std::islower(uuid[i])) std::abort();
        ++digit;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileContents(data, size);
    domainName(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size <= 128) machineId(data, size);
    return 0;
}
