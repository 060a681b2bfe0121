// terraposd: the reference location daemon (see TPDaemon.h).
#include <cstdio>
#include <string>
#include <vector>

#include "Daemon/terraposd/TPDaemon.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TPDaemonOptions options;
    std::string error;
    if (!TPDaemonParseOptions(args, options, error)) {
        fprintf(stderr, "terraposd: %s\n\n%s", error.c_str(), TPDaemonUsage());
        return 2;
    }
    if (options.help) {
        fputs(TPDaemonUsage(), stdout);
        return 0;
    }
    TPDaemon daemon(std::move(options));
    return daemon.run();
}
