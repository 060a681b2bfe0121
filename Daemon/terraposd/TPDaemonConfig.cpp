#include "Daemon/terraposd/TPDaemonConfig.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

#include "System/PropertyList/TPPropertyList.h"

namespace {
constexpr size_t kMaxConfigBytes = 1u << 20;

// One mapping from a property-list value to a number: integers and reals,
// finite only.
bool numberOf(const TPObjectRef& value, double& out) {
    auto number = TPCast<TPNumber>(value);
    if (!number) return false;
    out = number->doubleValue();
    return std::isfinite(out);
}

// A status from a boolean (true authorized, false denied) or an integer 0 ... 3.
bool statusOf(const TPObjectRef& value, int& out) {
    if (auto flag = TPCast<TPBoolean>(value)) {
        out = flag->value() ? 3 : 2;
        return true;
    }
    auto number = TPCast<TPNumber>(value);
    if (!number || number->isReal()) return false;
    int64_t v = number->int64Value();
    if (v < 0 || v > 3) return false;
    out = static_cast<int>(v);
    return true;
}

bool parseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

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

bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
bool parseHostPort(const std::string& text, TPGpsdOptions& out, std::string& error) {
    std::string host = text, port = out.port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            error = "--gpsd: unterminated [address]";
            return false;
        }
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                error = "--gpsd: expected :PORT after ]";
                return false;
            }
            port = rest.substr(1);
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon) {
            error = "--gpsd: write an IPv6 address as [address]:port";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) {
        error = "--gpsd: missing host";
        return false;
    }
    if (!validPort(port)) {
        error = "--gpsd: port must be 1 ... 65535";
        return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

std::string resolvePath(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    std::string out = cwd ? std::string(cwd) + "/" + path : path;
    free(cwd);
    return out;
}

bool checkKeys(const TPDictionaryRef& dict, std::initializer_list<const char*> allowed, const std::string& where,
               std::string& error) {
    std::set<std::string> known(allowed.begin(), allowed.end());
    for (const auto& entry : dict->entries())
        if (!known.count(entry.first)) {
            error = where + ": unknown key \"" + entry.first + "\"";
            return false;
        }
    return true;
}

bool applySource(const TPDictionaryRef& source, const std::string& base, TPDaemonConfig& config,
                 std::string& error) {
    auto type = source->getAs<TPString>("Type");
    if (!type) {
        error = "Source: \"Type\" is missing or not a string";
        return false;
    }
    const std::string& kind = type->str();
    auto number = [&](const char* key, double& out, bool required) {
        TPObjectRef value = source->get(key);
        if (!value) {
            if (required) error = std::string("Source: \"") + key + "\" is missing";
            return !required;
        }
        if (!numberOf(value, out)) {
            error = std::string("Source: \"") + key + "\" is not a finite number";
            return false;
        }
        return true;
    };
    if (kind == "none") {
        if (!checkKeys(source, {"Type"}, "Source", error)) return false;
        config.source = TPDaemonSourceKind::None;
        return true;
    }
    if (kind == "fixed") {
        if (!checkKeys(source, {"Type", "Latitude", "Longitude", "HorizontalAccuracy", "Altitude", "VerticalAccuracy",
                                "Interval"},
                       "Source", error))
            return false;
        TPFixedLocationOptions fixed;
        if (!number("Latitude", fixed.latitude, true) || !number("Longitude", fixed.longitude, true) ||
            !number("HorizontalAccuracy", fixed.horizontalAccuracy, false) ||
            !number("Altitude", fixed.altitude, false) || !number("VerticalAccuracy", fixed.verticalAccuracy, false) ||
            !number("Interval", fixed.interval, false))
            return false;
        std::string why;
        if (!TPFixedLocationSource::validate(fixed, &why)) {
            error = "Source: " + why;
            return false;
        }
        config.source = TPDaemonSourceKind::Fixed;
        config.fixed = fixed;
        return true;
    }
    if (kind == "gpx" || kind == "nmea") {
        if (!checkKeys(source, {"Type", "Path", "Speed", "Loop"}, "Source", error)) return false;
        auto path = source->getAs<TPString>("Path");
        if (!path || path->str().empty()) {
            error = "Source: \"Path\" is missing or not a string";
            return false;
        }
        TPReplayOptions replay;
        if (!number("Speed", replay.speedFactor, false)) return false;
        if (!(replay.speedFactor > 0)) {
            error = "Source: \"Speed\" must be greater than 0";
            return false;
        }
        if (TPObjectRef loop = source->get("Loop")) {
            auto flag = TPCast<TPBoolean>(loop);
            if (!flag) {
                error = "Source: \"Loop\" is not a boolean";
                return false;
            }
            replay.loop = flag->value();
        }
        config.source = kind == "gpx" ? TPDaemonSourceKind::GPX : TPDaemonSourceKind::NMEA;
        config.trackPath = absolutePath(resolvePath(path->str(), base));
        config.replay = replay;
        return true;
    }
    if (kind == "gpsd") {
        if (!checkKeys(source, {"Type", "Host", "Port"}, "Source", error)) return false;
        TPGpsdOptions gpsd;
        if (TPObjectRef host = source->get("Host")) {
            auto text = TPCast<TPString>(host);
            if (!text || text->str().empty()) {
                error = "Source: \"Host\" is not a host name";
                return false;
            }
            gpsd.host = text->str();
        }
        if (TPObjectRef port = source->get("Port")) {
            if (auto text = TPCast<TPString>(port)) gpsd.port = text->str();
            else if (auto n = TPCast<TPNumber>(port); n && !n->isReal()) gpsd.port = std::to_string(n->int64Value());
            else gpsd.port.clear();
            if (!validPort(gpsd.port)) {
                error = "Source: \"Port\" must be 1 ... 65535";
                return false;
            }
        }
        config.source = TPDaemonSourceKind::Gpsd;
        config.gpsd = gpsd;
        return true;
    }
    error = "Source: unknown Type \"" + kind + "\" (fixed, gpx, nmea, gpsd or none)";
    return false;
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
    return "none";
}

bool TPDaemonConfigApply(const TPObjectRef& root, const std::string& baseDirectory, TPDaemonConfig& config,
                         std::string& error) {
    auto dict = TPCast<TPDictionary>(root);
    if (!dict) {
        error = "the root is not a dictionary";
        return false;
    }
    if (!checkKeys(dict, {"Source", "Authorization", "DefaultAuthorization"}, "configuration", error)) return false;
    TPDaemonConfig out = config;
    if (TPObjectRef source = dict->get("Source")) {
        auto sourceDict = TPCast<TPDictionary>(source);
        if (!sourceDict) {
            error = "\"Source\" is not a dictionary";
            return false;
        }
        if (!applySource(sourceDict, baseDirectory, out, error)) return false;
    }
    if (TPObjectRef value = dict->get("Authorization")) {
        auto table = TPCast<TPDictionary>(value);
        if (!table) {
            error = "\"Authorization\" is not a dictionary";
            return false;
        }
        for (const auto& [client, entry] : table->entries()) {
            int status = 0;
            if (client.empty() || !statusOf(entry, status)) {
                error = "Authorization: \"" + client + "\" needs a boolean or a status 0 ... 3";
                return false;
            }
            out.authorizations[client] = status;
        }
    }
    if (TPObjectRef value = dict->get("DefaultAuthorization")) {
        if (!statusOf(value, out.defaultAuthorization)) {
            error = "\"DefaultAuthorization\" needs a boolean or a status 0 ... 3";
            return false;
        }
    }
    config = std::move(out);
    return true;
}

bool TPDaemonConfigLoadFile(const std::string& path, TPDaemonConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::vector<uint8_t> bytes;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() > kMaxConfigBytes) {
            error = path + ": larger than 1 MiB";
            return false;
        }
    }
    std::string why;
    TPObjectRef root = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &why);
    if (!root) {
        error = path + ": not a property list (" + why + ")";
        return false;
    }
    std::string absolute = absolutePath(path);
    std::string base = absolute.substr(0, absolute.find_last_of('/'));
    if (!TPDaemonConfigApply(root, base, config, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

int TPDaemonConfigArguments::parseArgument(const std::vector<std::string>& args, size_t& i, std::string& error) {
    const std::string& arg = args[i];
    static const char* const kOptions[] = {"--config", "--fixed", "--gpx", "--nmea", "--gpsd", "--speed", "--loop"};
    bool ours = false;
    for (const char* o : kOptions) ours = ours || arg == o;
    if (!ours) return 0;
    if (arg == "--loop") {
        loop_ = true;
        return 1;
    }
    if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return -1;
    }
    const std::string& value = args[++i];
    if (arg == "--config") {
        configFile_ = value;
        return 1;
    }
    if (arg == "--speed") {
        if (!parseDouble(value, speed_) || !(speed_ > 0)) {
            error = "--speed needs a number greater than 0";
            return -1;
        }
        haveSpeed_ = true;
        return 1;
    }
    if (haveSource_) {
        error = "only one location source may be given (" + arg + ")";
        return -1;
    }
    haveSource_ = true;
    if (arg == "--fixed") {
        std::vector<std::string> parts = splitCommas(value);
        TPFixedLocationOptions fixed;
        bool ok = (parts.size() == 2 || parts.size() == 3) && parseDouble(parts[0], fixed.latitude) &&
                  parseDouble(parts[1], fixed.longitude) &&
                  (parts.size() == 2 || parseDouble(parts[2], fixed.horizontalAccuracy));
        std::string why;
        if (!ok || !TPFixedLocationSource::validate(fixed, &why)) {
            error = "--fixed needs LAT,LON[,ACCURACY]" + (why.empty() ? std::string() : ": " + why);
            return -1;
        }
        sourceOnly_.source = TPDaemonSourceKind::Fixed;
        sourceOnly_.fixed = fixed;
        return 1;
    }
    if (arg == "--gpx" || arg == "--nmea") {
        if (value.empty()) {
            error = arg + " needs a file";
            return -1;
        }
        sourceOnly_.source = arg == "--gpx" ? TPDaemonSourceKind::GPX : TPDaemonSourceKind::NMEA;
        sourceOnly_.trackPath = absolutePath(value);
        return 1;
    }
    // --gpsd
    if (!parseHostPort(value, sourceOnly_.gpsd, error)) return -1;
    sourceOnly_.source = TPDaemonSourceKind::Gpsd;
    return 1;
}

bool TPDaemonConfigArguments::finish(TPDaemonConfig& config, std::string& error) const {
    if (!configFile_.empty() && !TPDaemonConfigLoadFile(configFile_, config, error)) return false;
    if (haveSource_) {
        TPReplayOptions keep = config.replay;
        config.source = sourceOnly_.source;
        config.fixed = sourceOnly_.fixed;
        config.trackPath = sourceOnly_.trackPath;
        config.gpsd = sourceOnly_.gpsd;
        config.replay = keep;
        if (config.source == TPDaemonSourceKind::GPX || config.source == TPDaemonSourceKind::NMEA)
            config.replay = TPReplayOptions{};
    }
    bool replay = config.source == TPDaemonSourceKind::GPX || config.source == TPDaemonSourceKind::NMEA;
    if ((haveSpeed_ || loop_) && !replay) {
        error = "--speed and --loop need a replayed track (--gpx or --nmea)";
        return false;
    }
    if (haveSpeed_) config.replay.speedFactor = speed_;
    if (loop_) config.replay.loop = true;
    return true;
}

const char* TPDaemonConfigUsage() {
    return "  --config FILE      read the location configuration (a property list: Source,\n"
           "                     Authorization, DefaultAuthorization)\n"
           "  --fixed LAT,LON[,ACC]  a fixed position (accuracy in metres, default 100)\n"
           "  --gpx FILE         replay a GPX track\n"
           "  --nmea FILE        replay an NMEA 0183 log\n"
           "  --speed X          replay X times faster than recorded (default 1)\n"
           "  --loop             start the replay again after its last point\n"
           "  --gpsd HOST[:PORT] read fixes from a running gpsd (default port 2947)\n";
}
