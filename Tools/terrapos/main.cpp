// terrapos: the command-line tool (see TPToolCommands.h).
#include <cstdio>
#include <string>
#include <vector>

#include "Tools/terrapos/TPToolArguments.h"
#include "Tools/terrapos/TPToolCommands.h"

// Parses the arguments, answers help and version itself, and leaves everything else to TPToolRun,
// whose return value becomes the exit status. Parse errors go to stderr with the usage status,
// while requested help goes to stdout and succeeds.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TPToolInvocation invocation;
    std::string error;
    if (!TPToolParseArguments(args, invocation, &error)) {
        fprintf(stderr, "terrapos: %s\nTry 'terrapos --help'.\n", error.c_str());
        return kTPToolExitUsage;
    }
    if (invocation.help) {
        fputs(TPToolUsage(invocation.command).c_str(), stdout);
        return kTPToolExitSuccess;
    }
    if (invocation.version) {
        printf("terrapos %s\n", TP_TOOL_VERSION);
        return kTPToolExitSuccess;
    }
    return TPToolRun(invocation);
}
