/*
 * Turns a configuration file and command-line options into one TPDaemonConfig, or into a one-line
 * error. A key = value file is first rebuilt as the tree a property list would give, with a map of
 * line numbers beside it, so that both forms go through the same checks in applyTree. applyTree
 * hands the Source dictionary to applySource, and the first problem found ends the work.
 * TPDaemonConfigArguments gathers options in its members; finish() has to come after the last
 * parseArgument(), since it loads the file first and then lays the options over it.
 */
#include "Daemon/terraposd/TPDaemonConfig.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Daemon/terraposd/TPGpsdListener.h"
#include "System/File/TPReadFile.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {
// 1 << 20 is 1048576 bytes. readConfigFile spells this limit out as 1 MiB in its message, so the
// two have to change together.
constexpr size_t kMaxConfigBytes = 1u << 20;

// Used in messages only; the comparison itself is in applySource. A new type has to be added here,
// there and in TPDaemonSourceKindName.
constexpr char kSourceTypes[] = "fixed, gpx, nmea, gpsd or none";
constexpr char kStatusValues[] = "true, false, yes, no, authorized, denied, restricted, not-determined or 0 ... 3";

// What is wrong with a configuration: the key path ("Source.Latitude";
// empty for the whole file) and what is wrong with it, including what is
// allowed.
struct Problem {
    std::string key;
    std::string what;
    // The result is false in every case, so that a check can record its problem and fail in one
    // statement: return problem.set(...).
    bool set(std::string k, std::string w) {
        key = std::move(k);
        what = std::move(w);
        return false;
    }
};

std::string join(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* n : names) text += (text.empty() ? "" : ", ") + std::string(n);
    return text;
}

// One mapping from a property-list value to a number: integers and reals,
// finite only.
bool numberOf(const TPObjectRef& value, double& out) {
    auto number = TPCast<TPNumber>(value);
    if (!number) return false;
    out = number->doubleValue();
    // out is already written when an infinity or NaN is refused, so callers may use it only after
    // true.
    return std::isfinite(out);
}

// A status from a boolean (true authorized, false denied) or an integer 0 ... 3.
bool statusOf(const TPObjectRef& value, int& out) {
    if (auto flag = TPCast<TPBoolean>(value)) {
        // A boolean can express only statuses 3 and 2; 0 and 1 need an integer.
        out = flag->value() ? 3 : 2;
        return true;
    }
    auto number = TPCast<TPNumber>(value);
    // A real is refused even when it is whole, so 2.0 does not pass as status 2.
    if (!number || number->isReal()) return false;
    int64_t v = number->int64Value();
    if (v < 0 || v > 3) return false;
    out = static_cast<int>(v);
    return true;
}

// Takes a text only when strtod consumes all of it: "48.8584" passes, while "48.8584N" stops at
// the N and fails. out may have changed even when the result is false.
bool parseDouble(const std::string& text, double& out) {
    // From an empty string strtod converts nothing and leaves end at the terminating null, which
    // the test below would take for a valid 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover error
    // would make a good number fail.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // strtod also accepts the words "inf" and "nan" without an error; isfinite is what refuses
    // them.
    return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

// Empty parts are kept: "1,,2" gives three parts and "1,2," ends with an empty one. parseDouble
// then refuses the empty part, so a stray comma is an error and not skipped.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// The digit test shuts out signs and spaces, which strtol would accept, and the limit of five
// characters rules out overflow. What is left to the range test is 0 and 65536 ... 99999.
bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
bool parseHostPort(const std::string& text, TPGpsdOptions& out, std::string* errorOut) {
    // A text without a port keeps the port already in out, which is how the default of
    // TPGpsdOptions comes through.
    std::string host = text, port = out.port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            *errorOut = "--gpsd: unterminated [address]";
            return false;
        }
        // For "[::1]:2948" close is 4, so the host is the three characters "::1", the rest is
        // ":2948" and the port "2948".
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                *errorOut = "--gpsd: expected :PORT after ]";
                return false;
            }
            port = rest.substr(1);
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        // With several colons and no brackets the port cannot be told from the address: the end of
        // "fe80::1:2948" could be either.
        if (text.find(':') != colon) {
            *errorOut = "--gpsd: write an IPv6 address as [address]:port";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) {
        *errorOut = "--gpsd: missing host";
        return false;
    }
    // This also catches a trailing colon: "localhost:" leaves an empty port, which is refused and
    // not replaced by the default.
    if (!validPort(port)) {
        *errorOut = "--gpsd: port must be 1 ... 65535";
        return false;
    }
    // out is written only after both checks, so a refused text leaves it as it was.
    out.host = host;
    out.port = port;
    return true;
}

std::string resolvePath(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

// The path is tied to the working directory at the time of the call, so a later change of
// directory does not alter which file is meant.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    // With these arguments getcwd allocates the buffer itself, so it has to be freed here. If it
    // fails, the path is returned as given and free() gets a null pointer, which it ignores.
    char* cwd = getcwd(nullptr, 0);
    std::string out = cwd ? std::string(cwd) + "/" + path : path;
    free(cwd);
    return out;
}

// Stops at the first unknown key and reports it with its full path, such as "Source.Latitud". An
// empty `where` stands for the root, whose keys have no prefix.
bool checkKeys(const TPDictionaryRef& dict, std::initializer_list<const char*> allowed, const std::string& where,
               Problem& problem) {
    std::set<std::string> known(allowed.begin(), allowed.end());
    for (const auto& entry : dict->entries())
        if (!known.count(entry.first)) {
            std::string key = where.empty() ? entry.first : where + "." + entry.first;
            return problem.set(key, "unknown key (allowed here: " + join(allowed) + ")");
        }
    return true;
}

// The source's keys per type.
#define TP_FIXED_KEYS "Type", "Latitude", "Longitude", "HorizontalAccuracy", "Altitude", "VerticalAccuracy", "Interval"
// These lists are macros so that they can be spliced into a braced list. A new key also belongs in
// the list parseKeyValue gives to canonicalKey, and a numeric one in the set in sourceValue.
#define TP_TRACK_KEYS "Type", "Path", "Speed", "Loop"
#define TP_GPSD_KEYS "Type", "Host", "Port"

// Chooses by Type, refuses keys that belong to another type, then fills a fresh options struct. A
// key left out therefore falls back to the struct's default and not to the value config held
// before. config is changed only after the checks of the chosen type have passed, and the options
// of the other types keep their values.
bool applySource(const TPDictionaryRef& source, const std::string& base, TPDaemonConfig& config, Problem& problem) {
    TPObjectRef typeValue = source->get("Type");
    auto type = TPCast<TPString>(typeValue);
    if (!type)
        return problem.set("Source.Type", std::string(typeValue ? "is not a string" : "is missing") +
                                              " (allowed: " + kSourceTypes + ")");
    // The type is compared with exact case. This holds for key = value files too, where
    // canonicalKey corrects the spelling of keys but not of values.
    const std::string& kind = type->str();
    // A number at `key` within [min, max] (open at min when `aboveMin`).
    auto number = [&](const char* key, double& out, bool required, double min, double max, bool aboveMin,
                      const char* allowed) {
        TPObjectRef value = source->get(key);
        std::string where = std::string("Source.") + key;
        // An absent optional key succeeds without touching out, which leaves the default in place.
        if (!value) return required ? problem.set(where, std::string("is missing (allowed: ") + allowed + ")") : true;
        double v;
        if (!numberOf(value, v)) return problem.set(where, std::string("is not a finite number (allowed: ") + allowed + ")");
        // With min 0 and aboveMin set, an Interval of 0 is refused and 0.5 passes. Latitude is
        // closed at both ends, so -90 itself is allowed.
        if (v < min || v > max || (aboveMin && v == min))
            return problem.set(where, std::string("is out of range (allowed: ") + allowed + ")");
        out = v;
        return true;
    };
    // A bound for values that have no natural limit; infinities were already refused by numberOf.
    constexpr double kHuge = 1e300;
    if (kind == "none") {
        if (!checkKeys(source, {"Type"}, "Source", problem)) return false;
        config.source = TPDaemonSourceKind::None;
        return true;
    }
    if (kind == "fixed") {
        if (!checkKeys(source, {TP_FIXED_KEYS}, "Source", problem)) return false;
        TPFixedLocationOptions fixed;
        if (!number("Latitude", fixed.latitude, true, -90, 90, false, "degrees, -90 ... 90") ||
            !number("Longitude", fixed.longitude, true, -180, 180, false, "degrees, -180 ... 180") ||
            !number("HorizontalAccuracy", fixed.horizontalAccuracy, false, 0, kHuge, true, "metres, above 0") ||
            !number("Altitude", fixed.altitude, false, -kHuge, kHuge, false, "metres") ||
            !number("VerticalAccuracy", fixed.verticalAccuracy, false, -kHuge, kHuge, false,
                    "metres, negative for none") ||
            !number("Interval", fixed.interval, false, 0, kHuge, true, "seconds, above 0"))
            return false;
        std::string why;
        // --fixed goes through the same validate(). Its reason is filed under Source as a whole,
        // because the struct and not a single key is judged here.
        if (!TPFixedLocationSource::validate(fixed, &why)) return problem.set("Source", why);
        config.source = TPDaemonSourceKind::Fixed;
        config.fixed = fixed;
        return true;
    }
    if (kind == "gpx" || kind == "nmea") {
        if (!checkKeys(source, {TP_TRACK_KEYS}, "Source", problem)) return false;
        auto path = source->getAs<TPString>("Path");
        if (!path || path->str().empty())
            return problem.set("Source.Path", std::string(source->get("Path") ? "is not a file name" : "is missing") +
                                                  " (allowed: a file, relative to the configuration's directory)");
        TPReplayOptions replay;
        if (!number("Speed", replay.speedFactor, false, 0, kHuge, true, "a speed factor above 0")) return false;
        if (TPObjectRef loop = source->get("Loop")) {
            auto flag = TPCast<TPBoolean>(loop);
            if (!flag) return problem.set("Source.Loop", "is not a boolean (allowed: true or false)");
            replay.loop = flag->value();
        }
        config.source = kind == "gpx" ? TPDaemonSourceKind::GPX : TPDaemonSourceKind::NMEA;
        // With the configuration in /etc, a Path of "track.gpx" becomes /etc/track.gpx, whatever
        // the working directory is.
        config.trackPath = absolutePath(resolvePath(path->str(), base));
        config.replay = replay;
        return true;
    }
    if (kind == "gpsd") {
        if (!checkKeys(source, {TP_GPSD_KEYS}, "Source", problem)) return false;
        TPGpsdOptions gpsd;
        if (TPObjectRef host = source->get("Host")) {
            auto text = TPCast<TPString>(host);
            if (!text || text->str().empty())
                return problem.set("Source.Host", "is not a host name (allowed: a host name or address)");
            gpsd.host = text->str();
        }
        if (TPObjectRef port = source->get("Port")) {
            // A property list may give a string or an integer; the key = value form delivers a
            // string. Any other type clears the port, because the default still standing there
            // would pass validPort and hide the mistake.
            if (auto text = TPCast<TPString>(port)) gpsd.port = text->str();
            else if (auto n = TPCast<TPNumber>(port); n && !n->isReal()) gpsd.port = std::to_string(n->int64Value());
            else gpsd.port.clear();
            if (!validPort(gpsd.port)) return problem.set("Source.Port", "is not a port (allowed: 1 ... 65535)");
        }
        config.source = TPDaemonSourceKind::Gpsd;
        config.gpsd = gpsd;
        return true;
    }
    return problem.set("Source.Type", "unknown type \"" + kind + "\" (allowed: " + kSourceTypes + ")");
}

bool applyTree(const TPObjectRef& root, const std::string& baseDirectory, TPDaemonConfig& config, Problem& problem) {
    auto dict = TPCast<TPDictionary>(root);
    if (!dict)
        return problem.set("", "the root is not a dictionary (allowed: Source, Authorization, DefaultAuthorization, "
                               "GpsdListen, GeoClue, DataDirectory, AdministratorsGroup)");
    if (!checkKeys(dict,
                   {"Source", "Authorization", "DefaultAuthorization", "GpsdListen", "GeoClue", "DataDirectory",
                    "AdministratorsGroup"},
                   "", problem))
        return false;
    // Work goes on in a copy, so that a bad GeoClue after a valid Source does not leave the caller
    // with half of the file. As the copy starts from config, keys absent from the tree keep their
    // current values.
    TPDaemonConfig out = config;
    if (TPObjectRef source = dict->get("Source")) {
        auto sourceDict = TPCast<TPDictionary>(source);
        if (!sourceDict) return problem.set("Source", "is not a dictionary (allowed: Type and its keys)");
        if (!applySource(sourceDict, baseDirectory, out, problem)) return false;
    }
    if (TPObjectRef value = dict->get("Authorization")) {
        auto table = TPCast<TPDictionary>(value);
        if (!table) return problem.set("Authorization", "is not a dictionary (allowed: client = status entries)");
        // Entries are laid over those already in the map: a client named again gets the new
        // status, the others stay.
        for (const auto& [client, entry] : table->entries()) {
            int status = 0;
            if (client.empty()) return problem.set("Authorization", "has an entry without a client name");
            if (!statusOf(entry, status))
                return problem.set("Authorization." + client, std::string("is not a status (allowed: ") +
                                                                  kStatusValues + ")");
            out.authorizations[client] = status;
        }
    }
    if (TPObjectRef value = dict->get("DefaultAuthorization")) {
        if (!statusOf(value, out.defaultAuthorization))
            return problem.set("DefaultAuthorization", std::string("is not a status (allowed: ") + kStatusValues + ")");
    }
    if (TPObjectRef value = dict->get("GpsdListen")) {
        auto text = TPCast<TPString>(value);
        // The probe only receives the parsed address and is then dropped; the configuration keeps
        // the text itself.
        TPGpsdListenerOptions probe;
        std::string why;
        if (!text) return problem.set("GpsdListen", "is not a string (allowed: \"ADDR:PORT\")");
        if (!TPGpsdParseListenAddress(text->str(), probe, &why))
            return problem.set("GpsdListen", why + " (allowed: ADDR:PORT, [v6addr]:PORT)");
        out.gpsdListen = text->str();
    }
    if (TPObjectRef value = dict->get("GeoClue")) {
        auto flag = TPCast<TPBoolean>(value);
        if (!flag) return problem.set("GeoClue", "is not a boolean (allowed: true, false)");
        out.geoclue = flag->value();
    }
    if (TPObjectRef value = dict->get("DataDirectory")) {
        auto text = TPCast<TPString>(value);
        if (!text || text->str().empty()) return problem.set("DataDirectory", "is not a directory path");
        // The test for an empty string above makes sure that there is a first character to look
        // at.
        out.dataDirectory = text->str()[0] == '/' ? text->str() : baseDirectory + "/" + text->str();
    }
    if (TPObjectRef value = dict->get("AdministratorsGroup")) {
        auto name = TPCast<TPString>(value);
        if (!name || name->str().empty()) return problem.set("AdministratorsGroup", "is not a group name");
        out.administratorsGroup = name->str();
    }
    config = std::move(out);
    return true;
}

// ---- The key = value form ----

// Where each key path was set, for messages.
using LineMap = std::map<std::string, int>;

// The line of `key` or of the nearest enclosing key; 0 when unknown.
int lineOf(const LineMap& lines, std::string key) {
    // A missing Source.Latitude has no line of its own. The key is cut back to "Source", and the
    // message points at the line of the [Source] header.
    for (;;) {
        if (auto it = lines.find(key); it != lines.end()) return it->second;
        size_t dot = key.rfind('.');
        // Authorization clients may hold dots themselves: try the section.
        if (key.rfind("Authorization.", 0) == 0 && key != "Authorization") key = "Authorization";
        else if (dot == std::string::npos) return 0;
        else key.resize(dot);
    }
}

std::string trimmed(const std::string& text) {
    // parseKeyValue splits at \n only, so dropping \r here is what lets files with CRLF line ends
    // read like the others.
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool equalsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The known spelling of a key, so that administrators need not mind case;
// unknown keys stay as written (and are refused with what is allowed).
std::string canonicalKey(const std::string& key, std::initializer_list<const char*> known) {
    for (const char* k : known)
        if (equalsIgnoringCase(key, k)) return k;
    return key;
}

// A status word or number, as a property-list value.
TPObjectRef statusValue(const std::string& text) {
    for (const char* yes : {"true", "yes", "on", "authorized"})
        if (equalsIgnoringCase(text, yes)) return TPBoolean::create(true);
    for (const char* no : {"false", "no", "off", "denied"})
        if (equalsIgnoringCase(text, no)) return TPBoolean::create(false);
    if (equalsIgnoringCase(text, "restricted")) return TPNumber::createInt32(1);
    if (equalsIgnoringCase(text, "not-determined")) return TPNumber::createInt32(0);
    // Every single digit becomes a number, so 7 is left for statusOf to refuse. Note that "1"
    // means status 1 here, while booleanValue takes it as true.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return TPNumber::createInt32(text[0] - '0');
    return TPStr(text);  // refused by the status check, with what is allowed
}

// "yes", "no", "true", "false", "on", "off", "1", "0" (any case) as a boolean.
TPObjectRef booleanValue(const std::string& key, const std::string& text, Problem& problem) {
    for (const char* yes : {"true", "yes", "on", "1"})
        if (equalsIgnoringCase(text, yes)) return TPBoolean::create(true);
    for (const char* no : {"false", "no", "off", "0"})
        if (equalsIgnoringCase(text, no)) return TPBoolean::create(false);
    problem.set(key, "\"" + text + "\" is not a boolean (allowed: yes, no, true, false)");
    return nullptr;
}

// The value of a Source key in the type the key takes; null with `problem`
// when the text is not of that type.
TPObjectRef sourceValue(const std::string& key, const std::string& text, Problem& problem) {
    static const std::set<std::string> numbers = {"Latitude", "Longitude", "HorizontalAccuracy", "Altitude",
                                                  "VerticalAccuracy", "Interval", "Speed"};
    // numberOf accepts only number objects, so the text "48.8584" has to be converted here; left
    // as a string it would be refused later.
    if (numbers.count(key)) {
        double v;
        if (!parseDouble(text, v)) {
            problem.set("Source." + key, "\"" + text + "\" is not a number");
            return nullptr;
        }
        return TPNumber::createDouble(v);
    }
    if (key == "Loop") return booleanValue("Source.Loop", text, problem);
    // Port may stay text, since applySource takes a string for it. An unknown key also passes as
    // text, and checkKeys then refuses it by name.
    return TPStr(text);
}

// Reads the key = value form into the same tree as a property list, with
// the line of every key. False with `problem` and `line` on a malformed line.
bool parseKeyValue(const std::string& text, TPDictionaryRef& root, LineMap& lines, Problem& problem, int& line) {
    root = TPDictionary::create();
    std::string section;  // "", "Source" or "Authorization"
    // Settings go to the root until the first section header, then to that section's dictionary.
    // No header leads back to the root, so top-level settings have to stand before the first
    // section.
    TPDictionaryRef current = root;
    line = 0;
    size_t at = 0;
    // The <= lets an empty text through as one empty line. After a last line without a newline, at
    // becomes size + 1 and the loop ends.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(at, end - at);
        at = end + 1;
        ++line;
        std::string content = trimmed(raw);
        // A semicolon starts a comment only at the beginning of a line; after a value only # does.
        if (content.empty() || content[0] == '#' || content[0] == ';') {
            if (end == text.size()) break;
            continue;
        }
        if (content.front() == '[') {
            // A lone "[" fails here too, as its last character is not "]". The name below is
            // therefore cut from at least two characters.
            if (content.back() != ']')
                return problem.set("", "\"" + content + "\" is not a section header (allowed: [Source], [Authorization])");
            std::string name = canonicalKey(trimmed(content.substr(1, content.size() - 2)), {"Source", "Authorization"});
            if (name != "Source" && name != "Authorization")
                return problem.set("", "unknown section [" + name + "] (allowed: [Source], [Authorization])");
            // A second section of the same name would replace the first dictionary and lose its
            // settings, so it is refused.
            if (root->get(name)) return problem.set(name, "appears twice (first on line " +
                                                              std::to_string(lines[name]) + ")");
            section = name;
            current = TPDictionary::create();
            root->set(name, current);
            lines[name] = line;
            continue;
        }
        // The split is at the first "=", so a value may contain further ones but a key cannot.
        size_t eq = content.find('=');
        if (eq == std::string::npos)
            return problem.set(section, "\"" + content + "\" is not a setting (allowed: KEY = VALUE, # comment)");
        std::string key = trimmed(content.substr(0, eq));
        std::string value = trimmed(content.substr(eq + 1));
        // A comment after the value, unless the value is quoted.
        if (!value.empty() && value.front() == '"') {
            // Quotes protect a # and outer spaces: "a # b" in quotes, followed by # note, gives a
            // # b. There is no escape character; the next quote ends the value.
            size_t close = value.find('"', 1);
            if (close == std::string::npos) return problem.set(section, "unterminated quoted value");
            std::string rest = trimmed(value.substr(close + 1));
            if (!rest.empty() && rest[0] != '#')
                return problem.set(section, "text after the quoted value (allowed: a # comment)");
            value = value.substr(1, close - 1);
        } else if (size_t hash = value.find(" #"); hash != std::string::npos) {
            // Outside quotes a # needs a space before it to start a comment: "yes # home" becomes
            // "yes", while "track#2.gpx" stays whole.
            value = trimmed(value.substr(0, hash));
        }
        if (key.empty()) return problem.set(section, "a setting without a key (allowed: KEY = VALUE)");
        if (section.empty())
            key = canonicalKey(key,
                               {"DefaultAuthorization", "GpsdListen", "GeoClue", "DataDirectory", "AdministratorsGroup"});
        else if (section == "Source") key = canonicalKey(key, {TP_FIXED_KEYS, "Path", "Speed", "Loop", "Host", "Port"});
        std::string path = section.empty() ? key : section + "." + key;
        // The test runs after canonicalKey, so "geoclue" and "GeoClue" count as the same key.
        // Client names under [Authorization] are looked up as written.
        if (current->get(key))
            return problem.set(path, "is set twice (first on line " + std::to_string(lines[path]) + ")");
        TPObjectRef typed;
        // Each value gets the type that a property list would hold for the key, because applyTree
        // judges types and does not know which form the file had.
        if (section == "Source") typed = sourceValue(key, value, problem);
        else if (section == "Authorization" || key == "DefaultAuthorization") typed = statusValue(value);
        else if (section.empty() && key == "GeoClue") typed = booleanValue("GeoClue", value, problem);
        else typed = TPStr(value);  // an unknown key: refused with what is allowed
        if (!typed) return false;
        current->set(key, typed);
        lines[path] = line;
    }
    // On failure line still holds the number of the faulty line, which the caller puts in the
    // message; success clears it.
    line = 0;
    return true;
}

// Whether the file is in the key = value form: by its extension, else by
// its first byte (a property list starts with '<' or "bplist").
bool isKeyValueForm(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto endsWith = [&](const char* ext) {
        size_t n = std::strlen(ext);
        // The name has to be longer than the extension, so a path that is just ".conf" does not
        // count. Case does not matter.
        return path.size() > n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
    };
    if (endsWith(".conf")) return true;
    if (endsWith(".plist")) return false;
    // Leading blanks are skipped only for the mark and "<" tests; "bplist" has to stand at the
    // very start. An empty file without a known extension ends up as key = value and sets nothing.
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    // These three bytes are the UTF-8 byte order mark; a file that begins with it goes to the
    // property-list reader unless it is named *.conf.
    if (i + 3 <= bytes.size() && bytes[i] == 0xEF && bytes[i + 1] == 0xBB && bytes[i + 2] == 0xBF) return false;
    if (i < bytes.size() && bytes[i] == '<') return false;
    return !(bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0);
}

// The file's bytes; false with `errorOut` (the system's reason).
bool readConfigFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* errorOut) {
    int errnum = 0;
    const TPReadFileError error = TPReadRegularFile(path.c_str(), kMaxConfigBytes, bytes, &errnum);
    if (error == TPReadFileError::None) return true;
    *errorOut = error == TPReadFileError::TooLarge ? "it is larger than 1 MiB"
                                             : TPReadFileErrorText(error, errnum, kMaxConfigBytes);
    return false;
}

// Gives, for example, "my.conf:7: GeoClue: " and the problem. A line of 0 and an empty key are
// left out together with their colons.
std::string located(const std::string& path, int line, const Problem& problem) {
    std::string text = path;
    if (line > 0) text += ":" + std::to_string(line);
    text += ": ";
    if (!problem.key.empty()) text += problem.key + ": ";
    return text + problem.what;
}
}  // namespace

const char* TPDaemonSourceKindName(TPDaemonSourceKind kind) {
    switch (kind) {
        case TPDaemonSourceKind::None: return "none";
        case TPDaemonSourceKind::Fixed: return "fixed";
        case TPDaemonSourceKind::GPX: return "gpx";
        case TPDaemonSourceKind::NMEA: return "nmea";
        case TPDaemonSourceKind::Gpsd: return "gpsd";
    }
    // Reached only by a value that is none of the enumerators.
    return "none";
}

bool TPDaemonConfigApply(const TPObjectRef& root, const std::string& baseDirectory, TPDaemonConfig& config,
                         std::string* errorOut) {
    Problem problem;
    if (applyTree(root, baseDirectory, config, problem)) return true;
    *errorOut = (problem.key.empty() ? std::string() : problem.key + ": ") + problem.what;
    return false;
}

bool TPDaemonConfigLoadFile(const std::string& path, TPDaemonConfig& config, std::string* errorOut) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readConfigFile(path, bytes, &why)) {
        *errorOut = path + ": cannot be read: " + why;
        return false;
    }
    // The directory comes from the absolute path: "conf/my.conf" opened from /srv gives the base
    // /srv/conf, against which Path and DataDirectory are resolved.
    std::string absolute = absolutePath(path);
    std::string base = absolute.substr(0, absolute.find_last_of('/'));
    Problem problem;
    if (isKeyValueForm(path, bytes)) {
        TPDictionaryRef root;
        LineMap lines;
        int line = 0;
        if (!parseKeyValue(std::string(bytes.begin(), bytes.end()), root, lines, problem, line)) {
            *errorOut = located(path, line, problem);
            return false;
        }
        // applyTree knows key paths but no lines, so the line is looked up afterwards from the key
        // in the problem.
        if (!applyTree(root, base, config, problem)) {
            *errorOut = located(path, lineOf(lines, problem.key), problem);
            return false;
        }
        return true;
    }
    TPObjectRef root = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &why);
    if (!root) {
        *errorOut = path + ": not a property list (" + why + "; a key = value file is read as such when named *.conf)";
        return false;
    }
    // No line numbers are kept for a property list, so the message names only the file and the
    // key.
    if (!applyTree(root, base, config, problem)) {
        *errorOut = located(path, 0, problem);
        return false;
    }
    return true;
}

// Works through the options in steps: flags without a value, then options that may be repeated and
// keep the last value, then the sources, of which one is allowed.
int TPDaemonConfigArguments::parseArgument(const std::vector<std::string>& args, size_t& i, std::string* errorOut) {
    const std::string& arg = args[i];
    static const char* const kOptions[] = {"--config", "--fixed",  "--gpx",         "--nmea",   "--gpsd",
                                           "--speed",  "--loop",   "--gpsd-listen", "--geoclue"};
    bool ours = false;
    for (const char* o : kOptions) ours = ours || arg == o;
    // This has to come before the test for a value, so that a foreign option leaves i and errorOut
    // alone and the caller can try it elsewhere.
    if (!ours) return 0;
    if (arg == "--loop") {
        loop_ = true;
        return 1;
    }
    if (arg == "--geoclue") {
        geoclue_ = true;
        return 1;
    }
    if (i + 1 >= args.size()) {
        *errorOut = arg + " needs a value";
        return -1;
    }
    // arg was bound before i moves, so it still names the option in the messages below. Whatever
    // follows is taken as the value, even if it starts with dashes.
    const std::string& value = args[++i];
    if (arg == "--config") {
        configFile_ = value;
        return 1;
    }
    if (arg == "--gpsd-listen") {
        TPGpsdListenerOptions probe;
        std::string why;
        if (!TPGpsdParseListenAddress(value, probe, &why)) {
            *errorOut = "--gpsd-listen needs ADDR:PORT: " + why;
            return -1;
        }
        gpsdListen_ = value;
        return 1;
    }
    if (arg == "--speed") {
        // A refused value may already stand in speed_, but haveSpeed_ is still false then, and
        // finish() reads speed_ only when it is set.
        if (!parseDouble(value, speed_) || !(speed_ > 0)) {
            *errorOut = "--speed needs a number greater than 0";
            return -1;
        }
        haveSpeed_ = true;
        return 1;
    }
    // Only the four source options get this far, so a second source is refused even when it
    // repeats the same option.
    if (haveSource_) {
        *errorOut = "only one location source may be given (" + arg + ")";
        return -1;
    }
    haveSource_ = true;
    if (arg == "--fixed") {
        std::vector<std::string> parts = splitCommas(value);
        TPFixedLocationOptions fixed;
        // "48.8584,2.2945" leaves the accuracy at the struct's default; "48.8584,2.2945,20" sets
        // it to 20. Any other number of parts fails.
        bool ok = (parts.size() == 2 || parts.size() == 3) && parseDouble(parts[0], fixed.latitude) &&
                  parseDouble(parts[1], fixed.longitude) &&
                  (parts.size() == 2 || parseDouble(parts[2], fixed.horizontalAccuracy));
        std::string why;
        if (!ok || !TPFixedLocationSource::validate(fixed, &why)) {
            *errorOut = "--fixed needs LAT,LON[,ACCURACY]" + (why.empty() ? std::string() : ": " + why);
            return -1;
        }
        sourceOnly_.source = TPDaemonSourceKind::Fixed;
        sourceOnly_.fixed = fixed;
        return 1;
    }
    if (arg == "--gpx" || arg == "--nmea") {
        if (value.empty()) {
            *errorOut = arg + " needs a file";
            return -1;
        }
        sourceOnly_.source = arg == "--gpx" ? TPDaemonSourceKind::GPX : TPDaemonSourceKind::NMEA;
        // A path on the command line is relative to the working directory, unlike Path in a file,
        // which is relative to that file.
        sourceOnly_.trackPath = absolutePath(value);
        return 1;
    }
    // --gpsd
    if (!parseHostPort(value, sourceOnly_.gpsd, errorOut)) return -1;
    sourceOnly_.source = TPDaemonSourceKind::Gpsd;
    return 1;
}

// Does not change the collected options. When the replay check fails, config already holds the
// file's values and the new source, so it should not be used after false.
bool TPDaemonConfigArguments::finish(TPDaemonConfig& config, std::string* errorOut, bool* fileProblem) const {
    if (fileProblem) *fileProblem = false;
    if (!configFile_.empty() && !TPDaemonConfigLoadFile(configFile_, config, errorOut)) {
        if (fileProblem) *fileProblem = true;
        return false;
    }
    if (haveSource_) {
        TPReplayOptions keep = config.replay;
        config.source = sourceOnly_.source;
        config.fixed = sourceOnly_.fixed;
        config.trackPath = sourceOnly_.trackPath;
        config.gpsd = sourceOnly_.gpsd;
        config.replay = keep;
        // Speed and Loop in the file were meant for the file's own track. A track from the command
        // line starts with default replay options, and only --speed and --loop below change them.
        if (config.source == TPDaemonSourceKind::GPX || config.source == TPDaemonSourceKind::NMEA)
            config.replay = TPReplayOptions{};
    }
    // Decided after the merge, so --speed and --loop also work on a track named in the file. There
    // --speed replaces only the factor, and the file's Loop stays.
    bool replay = config.source == TPDaemonSourceKind::GPX || config.source == TPDaemonSourceKind::NMEA;
    if ((haveSpeed_ || loop_) && !replay) {
        *errorOut = "--speed and --loop need a replayed track (--gpx or --nmea)";
        return false;
    }
    if (haveSpeed_) config.replay.speedFactor = speed_;
    if (loop_) config.replay.loop = true;
    if (!gpsdListen_.empty()) config.gpsdListen = gpsdListen_;
    // Like --loop, this can only switch on: it overrides a false in the file, but no option turns
    // a true off.
    if (geoclue_) config.geoclue = true;
    return true;
}

// The defaults quoted in this text are fixed words, not read from the options structs, so a
// changed default has to be changed here as well.
const char* TPDaemonConfigUsage() {
    return "  --config FILE      read the location configuration: Source, Authorization,\n"
           "                     DefaultAuthorization, GpsdListen, GeoClue, DataDirectory,\n"
           "                     AdministratorsGroup (a key = value file, or a property\n"
           "                     list; see terraposd.conf(5))\n"
           "  --fixed LAT,LON[,ACC]  a fixed position (accuracy in metres, default 100)\n"
           "  --gpx FILE         replay a GPX track\n"
           "  --nmea FILE        replay an NMEA 0183 log\n"
           "  --speed X          replay X times faster than recorded (default 1)\n"
           "  --loop             start the replay again after its last point\n"
           "  --gpsd HOST[:PORT] read fixes from a running gpsd (default port 2947)\n"
           "  --gpsd-listen ADDR:PORT  serve gpsd's JSON protocol to gpsd clients (loopback\n"
           "                     only unless ADDR says otherwise)\n"
           "  --geoclue          offer the GeoClue2 D-Bus service on the system bus\n";
}
