// Where the installed data lives: the gazetteer, the sample simulation
// scenarios and whatever else the build's data directory produces.
//
// Order, first hit wins:
//   1. the directory set with TPSetDataDirectory() (the daemon's
//      configuration key DataDirectory);
//   2. the environment variable TERRAPOS_DATA_DIR (an absolute path);
//   3. the data directory of the prefix this code was installed into, found
//      relative to the running library or executable, so that an installed
//      tree works from any prefix;
//   4. the data directory of the configured install prefix.
// No build path is ever part of it.
//
// Thread rule: any thread; TPSetDataDirectory() is meant for start-up.
#pragma once

#include <string>

// The data directory, without a trailing slash.
std::string TPDataDirectory();

// Overrides the directory for this process; an empty or relative path
// removes the override.
void TPSetDataDirectory(const std::string& directory);
