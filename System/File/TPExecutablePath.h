// The file this process was started from, as the kernel names it.
//
// Thread rule: any thread.
#pragma once

#include <string>

// The absolute path of the running executable; empty when it cannot be read.
std::string TPExecutablePath();
