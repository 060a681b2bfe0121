/*
 * Turns a zone name into an object only when the name is well formed and leads to a compiled zone
 * file. The form check runs first and touches no file; the file check then opens the joined path
 * and looks at its type and first four bytes. The resulting object keeps just the name, which also
 * decides equality and hash.
 */
#include "System/Time/TPTimeZone.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxNameLength = 255;

std::string zoneinfoDirectory() {
    const char* dir = getenv("TZDIR");
    // An empty TZDIR counts as unset.
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// True when `path` is a regular file holding a compiled zone.
bool isZoneFile(const std::string& path) {
    // Aliases are symbolic links inside the directory; the name check keeps
    // the path itself inside it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    char magic[4] = {};
    // The type is tested before reading, so a directory fails here, as does a file shorter than
    // four bytes.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, 4) == 4 &&
              std::string_view(magic, 4) == "TZif";
    close(fd);
    return ok;
}

}  // namespace

bool TPTimeZone::isWellFormedName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/' || name.back() == '/') return false;
    size_t start = 0;
    // "Europe/Paris" has 12 characters: the parts are 0-6 and 7-12, then start becomes 13 and the
    // loop ends.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-' || c == '+' || c == '.';
            if (!allowed) return false;
        }
        start = end + 1;
    }
    return true;
}

TPTimeZoneRef TPTimeZone::timeZoneWithName(std::string_view name) {
    if (!isWellFormedName(name)) return nullptr;
    if (!isZoneFile(zoneinfoDirectory() + "/" + std::string(name))) return nullptr;
    return std::make_shared<TPTimeZone>(Token{}, std::string(name));
}

bool TPTimeZone::isEqual(const TPObject& other) const {
    auto* zone = dynamic_cast<const TPTimeZone*>(&other);
    // Names are compared as text, so an alias and its target are different zones.
    return zone && zone->name_ == name_;
}

size_t TPTimeZone::hash() const { return std::hash<std::string>{}(name_); }
