// A private runtime directory for a test process: the system and user
// service directories point below it, so that tests never meet the sockets
// of a daemon running on the machine, nor each other's.
#pragma once

#include <cstdlib>
#include <string>

// Makes /tmp/<name>-XXXXXX and points TERRAPOS_SYSTEM_RUNTIME_DIR and
// XDG_RUNTIME_DIR below it; the directory, or "" when it cannot be made.
inline std::string TPTestUseRuntimeDirectory(const std::string& name) {
    std::string dir = "/tmp/" + name + "-XXXXXX";
    if (!mkdtemp(dir.data())) return std::string();
    setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", (dir + "/system").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/user").c_str(), 1);
    return dir;
}
