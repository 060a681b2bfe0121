#include "Tools/terrapos/TPToolOutput.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "Shared/Logging/TPJsonLogging.h"

namespace {

constexpr double kAbsoluteTimeEpoch = 978307200.0;

// The record's source type as the daemon marks it.
const char* sourceName(int32_t type) {
    switch (type) {
        case 1: return "gnss";
        case 2: return "fixed";
        case 3: return "replay";
        case 4: return "simulation";
        default: return "unknown";
    }
}

void setIfKnown(const TPDictionaryRef& d, const char* key, double value) {
    if (value >= 0.0 && std::isfinite(value)) d->set(key, TPNumber::createDouble(value));
}

}  // namespace

void TPToolOutput::result(const TPDictionaryRef& object, const std::string& human) const {
    if (json_) {
        // Ten significant digits keep a coordinate to about a centimetre.
        std::ostringstream line;
        line.precision(10);
        TPJsonWrite(line, object);
        line << '\n';
        std::cout << line.str();
    } else {
        std::cout << human;
    }
    std::cout.flush();
}

int TPToolOutput::fail(const std::string& message) {
    std::cout.flush();
    std::string line = "terrapos: " + message + "\n";
    fputs(line.c_str(), stderr);
    return 1;
}

std::string TPToolDegrees(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string TPToolTimeText(double absoluteTime) {
    if (!std::isfinite(absoluteTime)) return "unknown";
    double unix = absoluteTime + kAbsoluteTimeEpoch;
    double whole = std::floor(unix);
    time_t seconds = static_cast<time_t>(whole);
    int millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    if (millis >= 1000) {
        ++seconds;
        millis -= 1000;
    }
    std::tm tm{};
    if (!gmtime_r(&seconds, &tm)) return "unknown";
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

TPDictionaryRef TPToolLocationObject(const TPClientLocation& record) {
    // Fields of the packed record are read by value.
    const double latitude = record.coordinate.latitude, longitude = record.coordinate.longitude;
    const double timestamp = record.timestamp;
    const int32_t floor = record.floor, type = record.type;
    auto d = TPDictionary::create();
    d->set("latitude", TPNumber::createDouble(latitude));
    d->set("longitude", TPNumber::createDouble(longitude));
    setIfKnown(d, "horizontalAccuracy", record.horizontalAccuracy);
    if (record.verticalAccuracy >= 0.0) {
        d->set("altitude", TPNumber::createDouble(record.altitude));
        d->set("verticalAccuracy", TPNumber::createDouble(record.verticalAccuracy));
    }
    setIfKnown(d, "speed", record.speed);
    setIfKnown(d, "course", record.course);
    d->set("timestamp", TPNumber::createDouble(timestamp));
    d->set("time", TPStr(TPToolTimeText(timestamp)));
    if (floor != 2147483647) d->set("floor", TPNumber::createInt32(floor));
    d->set("type", TPNumber::createInt32(type));
    d->set("source", TPStr(sourceName(type)));
    return d;
}

std::string TPToolLocationText(const TPClientLocation& record) {
    const double latitude = record.coordinate.latitude, longitude = record.coordinate.longitude;
    const double accuracy = record.horizontalAccuracy, altitude = record.altitude;
    const double speed = record.speed, course = record.course;
    std::string text = TPToolDegrees(latitude) + ", " + TPToolDegrees(longitude);
    char part[96];
    if (accuracy >= 0.0) {
        snprintf(part, sizeof part, " \xC2\xB1%.0f m", accuracy);
        text += part;
    }
    if (record.verticalAccuracy >= 0.0) {
        snprintf(part, sizeof part, ", altitude %.1f m", altitude);
        text += part;
    }
    if (speed >= 0.0) {
        snprintf(part, sizeof part, ", %.1f m/s", speed);
        text += part;
        if (course >= 0.0) {
            snprintf(part, sizeof part, " course %.0f\xC2\xB0", course);
            text += part;
        }
    }
    text += ", " + TPToolTimeText(record.timestamp) + " (" + sourceName(record.type) + ")\n";
    return text;
}
