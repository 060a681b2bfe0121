#include "Shared/Foundation/TPDataDirectory.h"

#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

// The build passes the install layout: the full data directory and the
// relative paths from the library and executable directories to it.
#ifndef TP_INSTALL_DATADIR
#define TP_INSTALL_DATADIR "/usr/local/share/terrapos"
#endif
#ifndef TP_LIBDIR_TO_DATADIR
#define TP_LIBDIR_TO_DATADIR "../share/terrapos"
#endif
#ifndef TP_BINDIR_TO_DATADIR
#define TP_BINDIR_TO_DATADIR "../share/terrapos"
#endif

namespace {

std::mutex overrideMutex;
std::string& overrideDirectory() {
    static std::string* directory = new std::string;  // lives for the process
    return *directory;
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The data directory beside the image (shared library or executable) that
// holds this code, when that image sits in an installed tree.
std::string besideImage() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&besideImage), &info) || !info.dli_fname) return {};
    std::string image = info.dli_fname;
    size_t slash = image.rfind('/');
    if (slash == std::string::npos) return {};
    std::string dir = image.substr(0, slash);
    for (const char* relative : {TP_LIBDIR_TO_DATADIR, TP_BINDIR_TO_DATADIR}) {
        std::string candidate = dir + "/" + relative;
        char resolved[PATH_MAX];
        if (isDirectory(candidate) && realpath(candidate.c_str(), resolved)) return resolved;
    }
    return {};
}

}  // namespace

std::string TPDataDirectory() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!overrideDirectory().empty()) return overrideDirectory();
    }
    if (const char* env = std::getenv("TERRAPOS_DATA_DIR"); env && env[0] == '/') return trimmed(env);
    static const std::string relative = besideImage();
    if (!relative.empty()) return relative;
    return TP_INSTALL_DATADIR;
}

void TPSetDataDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideDirectory() = (!directory.empty() && directory[0] == '/') ? trimmed(directory) : std::string();
}
