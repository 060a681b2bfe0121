// terraposd: the reference location daemon (see TPDaemon.h).
#include <cstdio>
#include <string>
#include <vector>

#include "Daemon/terraposd/TPDaemon.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TPDaemonOptions options;
    std::string error;
    bool configProblem = false;
    if (!TPDaemonParseOptions(args, options, &error, &configProblem)) {
        // One line saying what is wrong; the usage text only on request.
        if (configProblem) {
            fprintf(stderr, "terraposd: %s\n", error.c_str());
            return kTPDaemonExitConfig;
        }
        fprintf(stderr, "terraposd: %s\nTry 'terraposd --help'.\n", error.c_str());
        return kTPDaemonExitUsage;
    }
    if (options.help) {
        fputs(TPDaemonUsage(), stdout);
        return 0;
    }
    TPDaemon daemon(std::move(options));
    return daemon.run();
}
