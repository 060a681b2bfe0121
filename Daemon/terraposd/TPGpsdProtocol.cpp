/*
 * Turns position records into one-line JSON reports, and one request line into a small command
 * value. Two private builders make the TPV and SKY objects without a newline, so the standalone
 * reports and the copies nested in POLL carry the same text. Parsing trims the line, picks the
 * kind from its leading word and hands the argument of a WATCH to a strict scanner for flat
 * objects. No state is kept between calls, so they can come in any order.
 */
#include "Daemon/terraposd/TPGpsdProtocol.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "System/Time/TPClock.h"

namespace {

// Numbers as gpsd writes them: fixed decimals, never "nan" or "inf".
void appendNumber(std::string& out, const char* key, double value, int decimals) {
    // JSON has no spelling for NaN or infinity, so the whole field is dropped, key included. The
    // leading comma below requires that the object already holds a field.
    if (!std::isfinite(value)) return;
    char text[64];
    std::snprintf(text, sizeof text, ",\"%s\":%.*f", key, decimals, value);
    out += text;
}

std::string tpvBody(const TPClientLocation* fix, double now) {
    std::string out = std::string("{\"class\":\"TPV\",\"device\":\"") + kTPGpsdDeviceName + "\"";
    const int mode = fix ? TPGpsdModeOf(*fix) : 1;
    out += ",\"mode\":" + std::to_string(mode);
    // The fix's own time wins only when it is finite and above zero. A stamp of 0, a negative one
    // or NaN falls back to `now`.
    const double stamp = fix && std::isfinite(fix->timestamp) && fix->timestamp > 0 ? fix->timestamp : now;
    out += ",\"time\":\"" + TPGpsdTimeText(stamp) + "\"";
    if (!fix || mode < 2) return out + "}";
    const TPClientLocation f = *fix;  // packed: read by value
    appendNumber(out, "lat", f.coordinate.latitude, 9);
    appendNumber(out, "lon", f.coordinate.longitude, 9);
    // Mode 3 has already established a finite altitude and a non-negative vertical accuracy, so a
    // 2D fix with a stale altitude does not leak it here.
    if (mode == 3) {
        appendNumber(out, "alt", f.altitude, 3);
        appendNumber(out, "altMSL", f.altitude, 3);
        appendNumber(out, "epv", f.verticalAccuracy, 3);
    }
    appendNumber(out, "eph", f.horizontalAccuracy, 3);
    // A negative value stands for unknown, while 0 is a real reading and is sent. NaN fails the
    // comparison too.
    if (f.speed >= 0) appendNumber(out, "speed", f.speed, 3);
    if (f.speedAccuracy >= 0) appendNumber(out, "eps", f.speedAccuracy, 3);
    if (f.course >= 0) appendNumber(out, "track", f.course, 4);
    if (f.courseAccuracy >= 0) appendNumber(out, "epd", f.courseAccuracy, 4);
    return out + "}";
}

std::string skyBody(const TPClientLocation* fix, double now) {
    const double stamp = fix && std::isfinite(fix->timestamp) && fix->timestamp > 0 ? fix->timestamp : now;
    // Terrapos fixes carry no satellite view: the sky is reported empty.
    return std::string("{\"class\":\"SKY\",\"device\":\"") + kTPGpsdDeviceName + "\",\"time\":\"" +
           TPGpsdTimeText(stamp) + "\",\"satellites\":[]}";
}

// A flat JSON object of scalars ({"enable":true,"json":true}); false when it
// is not one. Booleans are recorded, other scalars checked and skipped.
bool parseFlatObject(const std::string& text, std::optional<bool>& enable, std::optional<bool>& json) {
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    // Reads a quoted string at `i` and leaves `i` just past the closing quote. On failure `i` and
    // `out` may be half advanced, so the caller must give up at once.
    auto readString = [&](std::string& out) {
        if (i >= text.size() || text[i] != '"') return false;
        for (++i; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                ++i;
                return true;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would be refused as control characters.
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;  // no escapes in commands
            out += c;
        }
        return false;
    };
    skip();
    if (i >= text.size() || text[i] != '{') return false;
    ++i;
    skip();
    // An empty object is accepted and leaves both flags unset, provided only whitespace follows
    // the brace.
    if (i < text.size() && text[i] == '}') return ++i, skip(), i == text.size();
    // Each pass takes one key, colon and value. After a comma the next pass demands another key,
    // so {"a":1,} is refused.
    for (;;) {
        skip();
        std::string key;
        if (!readString(key)) return false;
        skip();
        if (i >= text.size() || text[i] != ':') return false;
        ++i;
        skip();
        // `i` may equal the text's size here, which compare() accepts as an empty remainder. A
        // repeated key overwrites the earlier value.
        if (text.compare(i, 4, "true") == 0 || text.compare(i, 5, "false") == 0) {
            const bool value = text[i] == 't';
            i += value ? 4 : 5;
            if (key == "enable") enable = value;
            if (key == "json") json = value;
        } else if (i < text.size() && text[i] == '"') {
            std::string ignored;
            if (!readString(ignored)) return false;
        } else {
            // A number is skipped without being converted. For null, an array or a nested object
            // `i` does not move, and that refuses the text.
            const size_t start = i;
            while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                                       text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+'))
                ++i;
            if (i == start) return false;
        }
        skip();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '}') {
            ++i;
            skip();
            return i == text.size();
        }
        return false;
    }
}

}  // namespace

int TPGpsdModeOf(const TPClientLocation& fix) {
    const TPClientLocation f = fix;
    // Written as a negated >= so that a NaN accuracy also means no fix; a plain < 0 would let it
    // through.
    if (!(f.horizontalAccuracy >= 0) || !std::isfinite(f.coordinate.latitude) ||
        !std::isfinite(f.coordinate.longitude))
        return 1;
    return f.verticalAccuracy >= 0 && std::isfinite(f.altitude) ? 3 : 2;
}

std::string TPGpsdTimeText(double absoluteTime) {
    const double unix = absoluteTime + kTPAbsoluteTimeIntervalSince1970;
    // Rounding down keeps the millisecond part non-negative before 1970 as well: -0.25 becomes
    // second -1 plus 750 ms.
    double whole = std::floor(unix);
    int millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    // A fraction of .9996 rounds to 1000, which would print as four digits, so it is carried into
    // the seconds.
    if (millis == 1000) whole += 1, millis = 0;
    const time_t seconds = static_cast<time_t>(whole);
    // gmtime_r fills this local struct, where gmtime would share one buffer between threads.
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

std::string TPGpsdVersionReport() {
    return "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"terrapos\",\"proto_major\":3,\"proto_minor\":14}\n";
}

std::string TPGpsdDevicesReport(double activatedAbsoluteTime) {
    return std::string("{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"") + kTPGpsdDeviceName +
           "\",\"driver\":\"Terrapos\",\"activated\":\"" + TPGpsdTimeText(activatedAbsoluteTime) +
           "\",\"flags\":1,\"native\":0}]}\n";
}

std::string TPGpsdWatchReport(bool enable, bool json) {
    return std::string("{\"class\":\"WATCH\",\"enable\":") + (enable ? "true" : "false") +
           ",\"json\":" + (json ? "true" : "false") +
           ",\"nmea\":false,\"raw\":0,\"scaled\":false,\"timing\":false,\"split24\":false,\"pps\":false}\n";
}

std::string TPGpsdTpvReport(const TPClientLocation* fix, double now) { return tpvBody(fix, now) + "\n"; }
std::string TPGpsdSkyReport(const TPClientLocation* fix, double now) { return skyBody(fix, now) + "\n"; }

std::string TPGpsdPollReport(const TPClientLocation* fix, double now) {
    // The outer time is `now`, while the nested objects keep the fix's own stamp when it has a
    // usable one.
    return "{\"class\":\"POLL\",\"time\":\"" + TPGpsdTimeText(now) + "\",\"active\":1,\"tpv\":[" + tpvBody(fix, now) +
           "],\"sky\":[" + skyBody(fix, now) + "]}\n";
}

std::string TPGpsdErrorReport(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
        escaped += c;
    }
    return "{\"class\":\"ERROR\",\"message\":\"" + escaped + "\"}\n";
}

TPGpsdCommand TPGpsdParseCommand(const std::string& raw) {
    TPGpsdCommand command;
    size_t b = 0, e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
    const std::string text = raw.substr(b, e - b);
    // Accepts the name alone or followed by '='. The size test comes first, so text[n] is read
    // only when the text is longer than the name.
    auto is = [&](const char* name) {
        const size_t n = std::char_traits<char>::length(name);
        return text.compare(0, n, name) == 0 && (text.size() == n || text[n] == '=');
    };
    if (is("?WATCH")) {
        command.kind = TPGpsdCommand::Kind::Watch;
        // "?WATCH" has 6 characters, so longer text has '=' at index 6 and its object starts at 7.
        // "?WATCH=" passes an empty object text and is malformed. A failed parse may already have
        // set a flag, so callers must look at the kind first.
        if (text.size() > 6 && !parseFlatObject(text.substr(7), command.enable, command.json))
            command.kind = TPGpsdCommand::Kind::Malformed;
    } else if (text == "?POLL") {
        command.kind = TPGpsdCommand::Kind::Poll;
    } else if (text == "?DEVICES") {
        command.kind = TPGpsdCommand::Kind::Devices;
    } else if (text == "?VERSION") {
        command.kind = TPGpsdCommand::Kind::Version;
    }
    return command;
}
