// The number of descriptors open in this process, for fixtures that fail a
// test which leaves one open (compare a count taken at set-up with one taken
// at tear-down).
#pragma once

#include <dirent.h>

inline int TPTestOpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
        --count;  // the directory stream itself
    }
    return count;
}
