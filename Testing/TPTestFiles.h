// Files tests read: the shipped sample logs and tracks, and whole text files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A sample of the daemon's sources (Daemon/Sources/samples), found from this
// header's place in the tree, so any test program finds it wherever it runs.
inline std::string TPTestSamplePath(const char* name) {
    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path();
    return (root / "Daemon/Sources/samples" / name).string();
}

// The whole file as bytes; empty when it cannot be read.
inline std::string TPTestReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
