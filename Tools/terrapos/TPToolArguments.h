// The command line of `terrapos`: one table of subcommands with their
// positional arguments and options, parsed into a TPToolInvocation. Parsing
// does no I/O and touches no environment, so the table is tested on its own.
//
// Grammar: terrapos [GLOBAL...] COMMAND [ARG|OPTION...]. Global options
// (--json, --gpsd, --verbose, --runtime-dir DIR, --help, --version) may also
// follow the command. A token such as "-33.9" is a (negative) number, not an option;
// "--" ends the options.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class TPToolCommand {
    None,  // no command given (only --help or --version make sense then)
    Locate,
    Monitor,
    Geocode,
    Reverse,
    Simulate,
    Status,
    Authorize,
    TimeZone,
    Ping,
};

struct TPToolInvocation {
    TPToolCommand command = TPToolCommand::None;
    std::string commandName;  // as typed, for messages

    // ---- Global options ----
    bool json = false;  // --json: one JSON object per result
    bool gpsd = false;  // --gpsd: fixes as gpsd-style TPV objects (implies JSON lines)
    bool verbose = false;  // the library's log records on stderr
    bool help = false;
    bool version = false;
    std::string runtimeDirectory;  // absolute; empty: the environment's

    // ---- Per command ----
    bool follow = false;                    // locate
    std::optional<double> timeout;          // locate, monitor: seconds (> 0)
    std::optional<long> count;              // locate --follow: fixes; monitor: entry/exit events (-n)
    std::optional<double> maxAge;           // locate: refuse fixes older than this many seconds
    double latitude = 0.0;                  // monitor, reverse, timezone
    double longitude = 0.0;
    double radius = 0.0;                    // monitor, metres
    std::string identifier;                 // monitor --id
    std::string text;                       // geocode: the words joined by spaces
    std::string path;                       // simulate FILE (or the name of an installed scenario)
    bool stopSimulation = false;            // simulate --stop
    bool listScenarios = false;             // simulate --list
    std::string bundle;                     // authorize
    bool authorize = false;                 // authorize: on
};

// Parses `args` (without argv[0]). False with `errorOut` (one line, no
// "terrapos:" prefix) on a usage error.
bool TPToolParseArguments(const std::vector<std::string>& args, TPToolInvocation& out, std::string* errorOut);

// The help text of one command (None: the overview), ending in a newline.
std::string TPToolUsage(TPToolCommand command);

// The command of a name, None when there is none.
TPToolCommand TPToolCommandNamed(const std::string& name);

// Strict number parsing for the command line: the whole token, finite.
bool TPToolParseDouble(const std::string& text, double& out);
bool TPToolParseLong(const std::string& text, long& out);
