/*
 * Reads the /proc/self/exe link and returns an empty string when that yields nothing.
 */
#include "System/File/TPExecutablePath.h"

#include <climits>
#include <unistd.h>

std::string TPExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}
