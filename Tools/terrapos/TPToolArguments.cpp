/*
 * Turns the words of a command line into a checked TPToolInvocation and builds the help texts. One
 * table, kCommands, drives both: it gives each command's name, its number of positional arguments
 * and the options it takes. TPToolParseArguments first walks all words, filling a local result and
 * collecting positionals and a bit mask of the options seen; only then does it test them against
 * the command's table row, since options may come before the command. takePositionals then
 * converts the positionals, and the caller's object is written only on success. The number parsers
 * accept a text only if the whole of it is a finite, representable number.
 */
#include "Tools/terrapos/TPToolArguments.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "Framework/Terrapos/TPLocationCoordinate.h"

namespace {

// Options a command accepts besides the global ones.
enum OptionBit : unsigned {
    // Each bit's position is also its index in kOptionNames, so a new option needs a bit here and
    // a name at the same place there. Global options have no bit and are accepted with every
    // command.
    kFollow = 1u << 0,
    kTimeout = 1u << 1,
    kCount = 1u << 2,
    kIdentifier = 1u << 3,
    kMaxAge = 1u << 4,
    kStop = 1u << 5,
    kList = 1u << 6,
};
// The names of the bits above, for "does not take" messages.
const char* const kOptionNames[] = {"--follow", "--timeout", "--count", "--id", "--max-age", "--stop", "--list"};

// One row of kCommands. The options mask holds the OptionBit values the command accepts; synopsis
// is shown in the command list, in the command's own help and in errors about the number of
// arguments, so it carries no "usage:" prefix or newline. The description brings its own final
// newline.
struct CommandSpec {
    TPToolCommand command;
    const char* name;
    int minPositional;
    int maxPositional;  // -1: any number (joined)
    unsigned options;
    const char* synopsis;
    const char* description;
};

// The one table of commands: the parser and the help texts read it.
const CommandSpec kCommands[] = {
    {TPToolCommand::Locate, "locate", 0, 0, kFollow | kTimeout | kCount | kMaxAge,
     "locate [--follow] [-n|--count N] [--timeout S] [--max-age S]",
     "Prints the current location (the first fix the daemon delivers) with its age.\n"
     "With --follow, prints every fix until interrupted, N fixes, or S seconds.\n"
     "  --follow      keep printing fixes\n"
     "  -n, --count N with --follow: stop after N fixes\n"
     "  --timeout S   give up after S seconds (default 30 for one fix, none with --follow)\n"
     "  --max-age S   refuse fixes older than S seconds (one fix: fails naming the age;\n"
     "                --follow: skips them)\n"},
    {TPToolCommand::Monitor, "monitor", 1, 1, kIdentifier | kTimeout | kCount,
     "monitor LAT,LON,RADIUS [--id NAME] [-n|--count N] [--timeout S]",
     "Asks the daemon to monitor the circular region (degrees, degrees, metres) and\n"
     "prints each entry and exit as it comes, until interrupted, N events, or S seconds.\n"
     "  --id NAME     the region's identifier (default \"terrapos.monitor\")\n"
     "  -n, --count N stop after N entry or exit events\n"
     "  --timeout S   stop after S seconds; fails when no event came by then\n"},
    {TPToolCommand::Geocode, "geocode", 1, -1, 0, "geocode TEXT...",
     "Finds places matching the address or place name TEXT (words are joined).\n"},
    {TPToolCommand::Reverse, "reverse", 2, 2, 0, "reverse LAT LON",
     "Prints the address of the place at the coordinate.\n"},
    {TPToolCommand::Simulate, "simulate", 0, 1, kStop | kList, "simulate FILE | --stop | --list",
     "Replays FILE through the daemon's simulation service: a GPX track (its points\n"
     "become simulated locations), a scenario property list, or the name of an\n"
     "installed scenario. Waits until the daemon has accepted and started it.\n"
     "  --stop        end the location simulation (the daemon's source takes over)\n"
     "  --list        list the installed scenarios\n"},
    {TPToolCommand::Status, "status", 0, 0, 0, "status",
     "Prints whether location services are enabled, the applications using\n"
     "location and the technologies in use.\n"},
    {TPToolCommand::Authorize, "authorize", 2, 2, 0, "authorize BUNDLE on|off",
     "Authorizes the application with the bundle identifier BUNDLE to use location,\n"
     "or withdraws the authorization.\n"},
    {TPToolCommand::TimeZone, "timezone", 2, 2, 0, "timezone LAT LON",
     "Prints the name of the time zone at the coordinate, as the daemon answers it.\n"},
    {TPToolCommand::Ping, "ping", 0, 0, 0, "ping", "Checks that the daemon answers.\n"},
};

// Shared by the general help and the help of a single command, so an option added to the parser as
// global needs describing only here.
const char kGlobalHelp[] =
    "Global options (before or after the command):\n"
    "  --json             one JSON object per result, one per line\n"
    "  --gpsd             fixes as gpsd-style TPV objects, one per line\n"
    "  --runtime-dir DIR  talk to the daemon started with the same --runtime-dir\n"
    "                     (DIR/system and DIR/user as the service directories)\n"
    "  --verbose          show the library's log messages on stderr\n"
    "  --help             help (also: terrapos COMMAND --help)\n"
    "  --version          the version\n";

const char kExitHelp[] =
    "Exit status: 0 success (also when the reader of the output goes away), 1 failure\n"
    "(the message names the step), 2 usage error, 3 terraposd cannot be reached or was\n"
    "lost, 4 not permitted or not authorized, 5 terraposd refused the request,\n"
    "130 interrupted before a result.\n";

const char kPlaceDataCredit[] = "Place data \xC2\xA9 GeoNames (https://www.geonames.org/), CC BY 4.0\n";

// Returns a pointer into the static table, so it stays valid. TPToolCommand::None has no row and
// gives nullptr, which TPToolUsage takes as a request for the general help and the parser as "no
// command given".
const CommandSpec* specOf(TPToolCommand command) {
    for (const auto& spec : kCommands)
        if (spec.command == command) return &spec;
    return nullptr;
}

// Tells negative numbers from options, so that "reverse -33.9 151.2" works without "--". Only the
// first two characters count: "-33.9,151.2,500" passes as well, which lets a monitor region start
// with a southern latitude. A lone "-" is no number, but the parser's own length test makes it a
// positional anyway.
bool looksLikeNumber(const std::string& token) {
    return token.size() > 1 && token[0] == '-' &&
           ((token[1] >= '0' && token[1] <= '9') || token[1] == '.');
}

// The library's check wants a whole coordinate, so the other half is filled with 0.0, which is in
// range, and the result depends on v alone.
bool isLatitude(double v) { return TPLocationCoordinate2DIsValid({v, 0.0}); }
bool isLongitude(double v) { return TPLocationCoordinate2DIsValid({0.0, v}); }

// Stores the pair only after both halves have passed, so out never holds a new latitude beside an
// old longitude. The error quotes the text as typed.
bool coordinate(const std::string& latText, const std::string& lonText, TPToolInvocation& out,
                std::string* errorOut) {
    double lat, lon;
    if (!TPToolParseDouble(latText, lat) || !isLatitude(lat)) {
        *errorOut = "latitude must be a number from -90 to 90, not \"" + latText + "\"";
        return false;
    }
    if (!TPToolParseDouble(lonText, lon) || !isLongitude(lon)) {
        *errorOut = "longitude must be a number from -180 to 180, not \"" + lonText + "\"";
        return false;
    }
    out.latitude = lat;
    out.longitude = lon;
    return true;
}

// Checks and stores the positional arguments of the command.
bool takePositionals(const std::vector<std::string>& positional, TPToolInvocation& out, std::string* errorOut) {
    // The cases index positional without looking at its size: the caller must already have held
    // the count against the command's minPositional and maxPositional. Only simulate can arrive
    // here with an optional argument left out.
    switch (out.command) {
        case TPToolCommand::Monitor: {
            const std::string& region = positional[0];
            size_t first = region.find(',');
            // Without a first comma, second becomes npos too, so the one test below catches zero
            // commas and one comma, and its other half catches three or more.
            size_t second = first == std::string::npos ? first : region.find(',', first + 1);
            if (second == std::string::npos || region.find(',', second + 1) != std::string::npos) {
                *errorOut = "the region must be LAT,LON,RADIUS, not \"" + region + "\"";
                return false;
            }
            // For "52.5,13.4,200" the commas are at 4 and 9: the latitude is the first 4
            // characters, the longitude the 9 - 4 - 1 = 4 characters from index 5, and the radius
            // the rest from index 10. An empty part, as in "52.5,,200", fails in the number
            // parser.
            if (!coordinate(region.substr(0, first), region.substr(first + 1, second - first - 1), out, errorOut))
                return false;
            std::string radiusText = region.substr(second + 1);
            double radius;
            if (!TPToolParseDouble(radiusText, radius) || !(radius > 0.0)) {
                *errorOut = "the radius must be a positive number of metres, not \"" + radiusText + "\"";
                return false;
            }
            out.radius = radius;
            return true;
        }
        case TPToolCommand::Geocode: {
            std::string text;
            for (const auto& word : positional) {
                // The shell has already split the text into words, so "geocode New York" is joined
                // again to "New York". Empty words at the front add no space.
                if (!text.empty()) text += ' ';
                text += word;
            }
            // The count check guarantees a word but not its content: geocode "" or " " gets this
            // far and is turned away here.
            if (text.find_first_not_of(" \t") == std::string::npos) {
                *errorOut = "geocode needs a non-empty TEXT";
                return false;
            }
            out.text = text;
            return true;
        }
        case TPToolCommand::Reverse:
        case TPToolCommand::TimeZone:
            return coordinate(positional[0], positional[1], out, errorOut);
        case TPToolCommand::Simulate:
            if (positional.empty()) return true;  // --stop or --list
            if (positional[0].empty()) {
                *errorOut = "simulate needs a FILE";
                return false;
            }
            out.path = positional[0];
            return true;
        case TPToolCommand::Authorize:
            if (positional[0].empty()) {
                *errorOut = "authorize needs a BUNDLE identifier";
                return false;
            }
            out.bundle = positional[0];
            if (positional[1] == "on") {
                out.authorize = true;
            } else if (positional[1] == "off") {
                out.authorize = false;
            } else {
                *errorOut = "authorize takes on or off, not \"" + positional[1] + "\"";
                return false;
            }
            return true;
        default:
            return true;
    }
}

}  // namespace

// Parses with from_chars, which ignores the locale: the decimal separator is always a point. It
// takes no leading '+', so that is skipped by hand. The end test rejects trailing characters
// ("12km"), ec rejects overflow such as "1e999", and isfinite rejects "inf" and "nan", which
// from_chars would accept. On failure out keeps its value.
bool TPToolParseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    double value = 0.0;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// Decimal digits with an optional '-'; unlike TPToolParseDouble it takes no leading '+'. "5x",
// "2.5" and values too large for a long fail and leave out unchanged.
bool TPToolParseLong(const std::string& text, long& out) {
    if (text.empty()) return false;
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

// The match is exact and case-sensitive, with no abbreviations. None means that the name is
// unknown.
TPToolCommand TPToolCommandNamed(const std::string& name) {
    for (const auto& spec : kCommands)
        if (name == spec.name) return spec.command;
    return TPToolCommand::None;
}

std::string TPToolUsage(TPToolCommand command) {
    std::string text;
    if (const CommandSpec* spec = specOf(command)) {
        text = std::string("usage: terrapos [--json|--gpsd] [--runtime-dir DIR] ") + spec->synopsis + "\n\n" +
               spec->description + "\n" + kGlobalHelp + "\n" + kExitHelp;
    } else {
        text = "usage: terrapos [--json|--gpsd] [--runtime-dir DIR] [--verbose] COMMAND [ARGS]\n"
               "\n"
               "Drives the Terrapos location library against the terraposd daemon.\n"
               "\n"
               "Commands:\n";
        for (const auto& spec : kCommands) text += std::string("  ") + spec.synopsis + "\n";
        text += std::string("\n") + kGlobalHelp + "\n" + kExitHelp;
    }
    return text + "\n" + kPlaceDataCredit;
}

// Expects args without the program's name, as the first word that is not an option is taken for
// the command. errorOut must not be null, because each failure writes to it. On failure out is
// untouched; if a value option is repeated, the last one wins.
bool TPToolParseArguments(const std::vector<std::string>& args, TPToolInvocation& out, std::string* errorOut) {
    TPToolInvocation result;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    unsigned seen = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and negative numbers count as plain words, and after "--" everything does. So
        // "geocode -- --follow" searches for the text "--follow".
        bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-' && !looksLikeNumber(arg);
        if (!isOption) {
            if (result.command == TPToolCommand::None && result.commandName.empty()) {
                result.command = TPToolCommandNamed(arg);
                result.commandName = arg;
                if (result.command == TPToolCommand::None) {
                    *errorOut = "unknown command \"" + arg + "\"";
                    return false;
                }
            } else {
                positional.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Options with a value take it from the next argument or after '='.
        std::string name = arg, inlineValue;
        // Kept apart from inlineValue because an empty value differs from none: "--id=" supplies
        // an empty name, which is then rejected, and does not reach for the next argument.
        bool hasInline = false;
        // Only long options can carry '='; "-n=5" stays whole and ends as an unknown option. The
        // split is at the first '=', so "--runtime-dir=/tmp/a=b" gives "/tmp/a=b".
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        // Advances the loop's own i, so the word used as a value is not read again as an option or
        // positional. The next word is taken whatever it looks like: "--timeout -5" consumes "-5",
        // which the range check then refuses.
        auto value = [&](std::string& to) {
            if (hasInline) {
                to = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                *errorOut = name + " needs a value";
                return false;
            }
            to = args[++i];
            return true;
        };
        // Refuses "--json=no" with an error, since otherwise it would switch the option on.
        auto flag = [&](bool& to) {
            if (hasInline) {
                *errorOut = name + " takes no value";
                return false;
            }
            to = true;
            return true;
        };
        // Stays 0 for the global options, so they leave no trace in seen and cannot be refused for
        // a command.
        unsigned bit = 0;
        std::string text;
        // A positive number of seconds up to `limit`.
        auto seconds = [&](std::optional<double>& to, double limit) {
            double v;
            if (!value(text)) return false;
            // Zero is refused as well as negative values. The optional is set only after the
            // check, so an empty one means that the option was not given.
            if (!TPToolParseDouble(text, v) || !(v > 0.0) || v > limit) {
                *errorOut = name + " needs a positive number of seconds, not \"" + text + "\"";
                return false;
            }
            to = v;
            return true;
        };
        if (name == "--json") {
            if (!flag(result.json)) return false;
        } else if (name == "--gpsd") {
            if (!flag(result.gpsd)) return false;
        } else if (name == "--verbose" || name == "-v") {
            if (!flag(result.verbose)) return false;
        } else if (name == "--help" || name == "-h") {
            if (!flag(result.help)) return false;
        } else if (name == "--version") {
            if (!flag(result.version)) return false;
        } else if (name == "--runtime-dir") {
            if (!value(text)) return false;
            if (text.empty() || text[0] != '/') {
                *errorOut = "--runtime-dir needs an absolute path";
                return false;
            }
            result.runtimeDirectory = text;
        } else if (name == "--follow") {
            bit = kFollow;
            if (!flag(result.follow)) return false;
        } else if (name == "--timeout") {
            bit = kTimeout;
            if (!seconds(result.timeout, 1e7)) return false;
        } else if (name == "--count" || name == "-n") {
            bit = kCount;
            long n;
            if (!value(text)) return false;
            if (!TPToolParseLong(text, n) || n < 1) {
                *errorOut = "--count needs a whole number of at least 1, not \"" + text + "\"";
                return false;
            }
            result.count = n;
        } else if (name == "--max-age") {
            bit = kMaxAge;
            if (!seconds(result.maxAge, 1e9)) return false;
        } else if (name == "--stop") {
            bit = kStop;
            if (!flag(result.stopSimulation)) return false;
        } else if (name == "--list") {
            bit = kList;
            if (!flag(result.listScenarios)) return false;
        } else if (name == "--id") {
            bit = kIdentifier;
            if (!value(text)) return false;
            // A region identifier travels in a 512-byte field with its terminator.
            if (text.empty() || text.size() > 511) {
                *errorOut = "--id needs a name of 1 to 511 bytes";
                return false;
            }
            result.identifier = text;
        } else {
            *errorOut = "unknown option " + name;
            return false;
        }
        // Only recorded here, as the command may still be unknown: in "--follow locate" the option
        // comes first. The check against the table waits until the loop has ended.
        seen |= bit;
    }

    // Comes before the checks on the command, so "--help" alone and "monitor --help" without a
    // region both succeed; the command may be None here. An unknown option or command, or a bad
    // value, has already failed in the loop, even if "--help" was given.
    if (result.help || result.version) {
        out = std::move(result);
        return true;
    }
    const CommandSpec* spec = specOf(result.command);
    if (!spec) {
        *errorOut = "no command given";
        return false;
    }
    // Leaves the options that were given but are not in the command's row. "ping --timeout 5
    // --stop" has seen = 2 | 32 = 34 and allows 0, so extra is 34; the lowest set bit is b = 1 and
    // the error names --timeout. Only one option is reported each time.
    if (unsigned extra = seen & ~spec->options) {
        for (unsigned b = 0; b < std::size(kOptionNames); ++b)
            if (extra & (1u << b)) {
                *errorOut = std::string(spec->name) + " does not take " + kOptionNames[b];
                return false;
            }
    }
    // The table can say only that locate takes --count, not that it depends on another option, so
    // that rule is tested here.
    if (result.command == TPToolCommand::Locate && result.count && !result.follow) {
        *errorOut = "locate takes --count only with --follow";
        return false;
    }
    if (result.json && result.gpsd) {
        *errorOut = "--json and --gpsd cannot be combined";
        return false;
    }
    if (result.command == TPToolCommand::Simulate) {
        // The bools add up as 0 or 1: a file, --stop and --list exclude each other, and one of
        // them is required. The table's range of 0 to 1 positionals would let a bare "simulate"
        // through, or a file together with --stop.
        int modes = (positional.empty() ? 0 : 1) + result.stopSimulation + result.listScenarios;
        if (modes != 1) {
            *errorOut = std::string("usage: terrapos ") + spec->synopsis;
            return false;
        }
    }
    // Must stay ahead of takePositionals, which relies on these counts for its indexing. A
    // maxPositional of -1 switches off the upper limit, as geocode needs for its words.
    int n = static_cast<int>(positional.size());
    if (n < spec->minPositional || (spec->maxPositional >= 0 && n > spec->maxPositional)) {
        *errorOut = std::string("usage: terrapos ") + spec->synopsis;
        return false;
    }
    if (!takePositionals(positional, result, errorOut)) return false;
    // An empty identifier can only mean that --id was not given, because the option refuses an
    // empty name. The default is also quoted in monitor's help text, so the two must change
    // together.
    if (result.command == TPToolCommand::Monitor && result.identifier.empty()) result.identifier = "terrapos.monitor";
    out = std::move(result);
    return true;
}
