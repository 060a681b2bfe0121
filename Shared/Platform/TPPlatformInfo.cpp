/*
 * Reads the machine's identification strings from small system files, uname and the framework
 * bundle. Each public getter hands its slot and a compute method to cached(), which runs that
 * method on the first call and serves the stored text from then on. The compute methods read only
 * the constant sources_ and the system, so they need no further locking. Missing data gives an
 * empty string, except in the OS version, which uses placeholders. Failed results are stored as
 * well, so a file that appears later goes unnoticed.
 */
#include "Shared/Platform/TPPlatformInfo.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "System/Bundle/TPBundle.h"

namespace {
constexpr size_t kMaxKernelValue = 128;

// The first line of a small file, trimmed of trailing whitespace and NULs.
std::string readFirstLine(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    // A device-tree model ends in a NUL without a newline: the 8 bytes "Board X" plus NUL become
    // 7. A line of blanks only becomes empty, which lets callers go on to their next source.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t' || line.back() == '\0'))
        line.pop_back();
    if (line.size() > limit) line.resize(limit);
    return line;
}

// KEY=value lines of os-release; values may be quoted.
std::map<std::string, std::string> readOsRelease(const std::string& path) {
    std::map<std::string, std::string> fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // A blank line has no '=' and is skipped before line[0] is looked at.
        if (eq == std::string::npos || line[0] == '#') continue;
        std::string value = line.substr(eq + 1);
        // Strips one pair of matching quotes. The size test keeps a lone quote from counting as
        // both ends; escapes inside the value stay as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // When a key is repeated, the last line wins.
        fields[line.substr(0, eq)] = value;
    }
    return fields;
}

// Asks the dynamic linker which image contains this very function, then looks beside it:
// /opt/x/lib.so gives /opt/x/Terrapos.framework. A setting that is present but empty counts as
// unset. An image name without a slash gives no path.
std::string defaultFrameworkBundle() {
    if (const char* setting = std::getenv("TERRAPOS_FRAMEWORK_BUNDLE"); setting && *setting) return setting;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultFrameworkBundle), &info) && info.dli_fname) {
        std::string image = info.dli_fname;
        size_t slash = image.rfind('/');
        if (slash != std::string::npos) return image.substr(0, slash) + "/Terrapos.framework";
    }
    return {};
}
}  // namespace

TPPlatformInfo& TPPlatformInfo::instance() {
    static TPPlatformInfo* shared = new TPPlatformInfo(Sources{});  // lives for the process
    return *shared;
}

TPPlatformInfo::TPPlatformInfo(Sources sources) : sources_(std::move(sources)) {}
TPPlatformInfo::~TPPlatformInfo() = default;

const std::string& TPPlatformInfo::cached(const Cached& slot, std::string (TPPlatformInfo::*compute)() const) const {
    // Threads that arrive during the first computation wait for it. Afterwards the value is not
    // written again, so the reference can be read without a lock. If compute throws, the flag
    // stays unset and the next call tries again.
    std::call_once(slot.once, [&] { slot.value = (this->*compute)(); });
    return slot.value;
}

std::string TPPlatformInfo::getOSVersion() const { return cached(osVersion_, &TPPlatformInfo::computeOSVersion); }
std::string TPPlatformInfo::getHardwareModel() const {
    return cached(hardwareModel_, &TPPlatformInfo::computeHardwareModel);
}
std::string TPPlatformInfo::getHardwareMachine() const {
    return cached(hardwareMachine_, &TPPlatformInfo::computeHardwareMachine);
}
std::string TPPlatformInfo::getFrameworkVersion() const {
    return cached(frameworkVersion_, &TPPlatformInfo::computeFrameworkVersion);
}
std::string TPPlatformInfo::getSerialNumber() const {
    return cached(serialNumber_, &TPPlatformInfo::computeSerialNumber);
}

std::string TPPlatformInfo::computeOSVersion() const {
    // Product name: NAME; version: VERSION_ID; build: BUILD_ID, which most
    // distributions leave out, so the running kernel's release stands in.
    auto fields = readOsRelease(sources_.osReleasePath);
    auto field = [&](const char* key) -> std::string {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    std::string name = field("NAME"), version = field("VERSION_ID"), build = field("BUILD_ID");
    // Decided before the kernel release is filled in, so a missing file gives "<null>" and not
    // placeholders with a build.
    if (fields.empty()) return "<null>";
    // For example, NAME=Debian and VERSION_ID=12 on kernel 6.1.0 give "Debian12/6.1.0".
    if (build.empty()) {
        utsname u{};
        if (uname(&u) == 0) build = u.release;
    }
    return (name.empty() ? "<name>" : name) + (version.empty() ? "<version>" : version) + "/" +
           (build.empty() ? "<build>" : build);
}

std::string TPPlatformInfo::computeHardwareModel() const {
    std::string model = readFirstLine(sources_.dmiDirectory + "/product_name", kMaxKernelValue);
    // Used where the firmware table is absent or its product name is blank.
    if (model.empty()) model = readFirstLine(sources_.deviceTreeModelPath, kMaxKernelValue);
    return model;
}

std::string TPPlatformInfo::computeHardwareMachine() const {
    utsname u{};
    if (uname(&u) != 0) return {};
    std::string machine = u.machine;
    if (machine.size() > kMaxKernelValue) machine.resize(kMaxKernelValue);
    return machine;
}

std::string TPPlatformInfo::computeFrameworkVersion() const {
    // A path given in the sources wins over the environment setting and the search beside the
    // image.
    std::string bundle = sources_.frameworkBundlePath.empty() ? defaultFrameworkBundle() : sources_.frameworkBundlePath;
    if (bundle.empty()) return {};
    TPBundleRef framework = TPBundle::bundleWithPath(bundle);
    auto version = framework ? TPCast<TPString>(framework->objectForInfoDictionaryKey("TPBundleVersion")) : nullptr;
    return version ? version->str() : std::string();
}

std::string TPPlatformInfo::computeSerialNumber() const {
    std::string serial = readFirstLine(sources_.dmiDirectory + "/product_serial", kMaxKernelValue);
    // The board's number stands in when the product's is unreadable or blank.
    if (serial.empty()) serial = readFirstLine(sources_.dmiDirectory + "/board_serial", kMaxKernelValue);
    return serial;
}
