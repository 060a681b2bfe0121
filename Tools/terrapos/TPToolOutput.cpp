/*
 * Turns fixes and result dictionaries into JSON lines, gpsd-style objects or plain text and writes
 * them straight to the stdout descriptor. For JSON, a builder fills a dictionary, writeValue walks
 * it recursively into a string, and writeStdout sends that string with its newline. TPToolFixMode
 * decides in all three forms whether altitude is shown. Two process-wide flags record that the
 * reader has gone or that writing failed; they are never cleared, so after either is set further
 * writes are refused and the waiting commands can end.
 */
#include "Tools/terrapos/TPToolOutput.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Shared/Logging/TPJsonLogging.h"

namespace {

// Added to an absolute time this gives Unix time: 11323 days of 86400 s lie between 1970-01-01 and
// 2001-01-01 UTC.
constexpr double kAbsoluteTimeEpoch = 978307200.0;

bool gReaderGone = false;
bool gWriteFailed = false;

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

// Negative values mark a field as unknown. NaN fails the comparison and infinity the second test,
// while 0 counts as known.
bool known(double value) { return value >= 0.0 && std::isfinite(value); }

// An unknown value leaves its key out altogether instead of writing null, so consumers test for
// presence.
void setIfKnown(const TPDictionaryRef& d, const char* key, double value) {
    if (known(value)) d->set(key, TPNumber::createDouble(value));
}

// Milliseconds are all a fix's time carries; more digits are noise.
double roundedToMilliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// The whole buffer to stdout. EPIPE means the reader went away; any other
// failure is reported once.
bool writeStdout(const std::string& text) {
    // Once stdout has failed nothing more is tried, which also keeps the error note below to a
    // single line.
    if (gReaderGone || gWriteFailed) return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take just part of the buffer. `done` moves on by what was taken, so the next
        // turn sends the rest.
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Stdout may be non-blocking. Wait up to a second for room, then write again whatever
            // poll said, since the write itself reports any real error.
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&pfd, 1, 1000);
            continue;
        }
        // This arrives as an error code because installSignalHandlers ignores SIGPIPE; with the
        // default action the process would be killed instead.
        if (n < 0 && errno == EPIPE) {
            gReaderGone = true;
            return false;
        }
        // A return of 0 for a non-empty buffer sets no errno, so EIO is reported for it. Treating
        // it as a failure also keeps the loop from spinning.
        int saved = n < 0 ? errno : EIO;
        gWriteFailed = true;
        TPToolOutput::note(std::string("cannot write the output: ") + std::strerror(saved));
        return false;
    }
    return true;
}

void writeNumber(tp_json::value_ostream& slot, const TPNumber& number) {
    // Integers are written from their integer value, because a double cannot hold all of them
    // exactly beyond 2^53.
    if (!number.isReal()) {
        int64_t v = 0;
        if (number.getInt64(v)) {
            slot.write_integer(v);
            return;
        }
        char text[32];
        // Unsigned values that getInt64 declines come here, such as 18446744073709551615, whose 20
        // digits fit easily in the buffer.
        auto [end, ec] = std::to_chars(text, text + sizeof text, number.uint64Value());
        slot.write_raw(ec == std::errc() ? std::string_view(text, static_cast<size_t>(end - text)) : "null");
        return;
    }
    double v = number.doubleValue();
    // JSON has no notation for NaN or infinity, and printf's "nan" or "inf" would make the line
    // unparsable.
    if (!std::isfinite(v)) {
        slot.write_null();
        return;
    }
    // Fifteen significant digits: every decimal of that length comes back
    // as written, and the noise of binary arithmetic (2.3487999999999998)
    // does not show.
    char text[64];
    // 0.1 + 0.2 prints as 0.3, a whole number such as 12.0 as 12, and 1e20 as 1e+20, all valid
    // JSON numbers.
    int n = snprintf(text, sizeof text, "%.15g", v);
    slot.write_raw(n > 0 && n < static_cast<int>(sizeof text) ? std::string_view(text, static_cast<size_t>(n)) : "null");
}

// Tries one type after another and calls itself for the members of arrays and dictionaries.
// Booleans are tested before numbers so that a flag comes out as true or false.
void writeValue(tp_json::value_ostream& slot, const TPObjectRef& value) {
    if (!value) {
        slot.write_null();
    } else if (auto flag = TPCast<TPBoolean>(value)) {
        slot.write_raw(flag->value() ? "true" : "false");
    } else if (auto number = TPCast<TPNumber>(value)) {
        writeNumber(slot, *number);
    } else if (auto text = TPCast<TPString>(value)) {
        slot.write_string(text->str());
    } else if (auto date = TPCast<TPDate>(value)) {
        slot.write_string(TPToolTimeText(date->absoluteTime()));
    } else if (auto array = TPCast<TPArray>(value)) {
        auto out = slot.open_array();
        for (const auto& item : array->items()) out.add([&](tp_json::value_ostream& s) { writeValue(s, item); });
    } else if (auto dict = TPCast<TPDictionary>(value)) {
        auto out = slot.open_object();
        // A named entry rather than a structured binding: clang 14 cannot
        // capture a binding in a lambda.
        for (const auto& entry : dict->entries())
            out.add(std::string_view(entry.first), [&](tp_json::value_ostream& s) { writeValue(s, entry.second); });
    } else {
        // Anything else in the library's own form.
        tp_json_serializeValue(value, slot);
    }
}

}  // namespace

std::string TPToolJsonText(const TPObjectRef& value) {
    std::string text;
    {
        // The inner scope destroys the slot and then the sink before `text` is returned.
        tp_json::sink out(text);
        tp_json::value_ostream slot(out);
        writeValue(slot, value);
    }
    return text;
}

// In the gpsd format too, results that are not fixes are written as ordinary JSON lines.
bool TPToolOutput::result(const TPDictionaryRef& object, const std::string& human) const {
    return writeStdout(json() ? TPToolJsonText(object) + "\n" : human);
}

bool TPToolOutput::location(const TPClientLocation& record, double now) const {
    switch (format_) {
        case TPToolFormat::Gpsd: return writeStdout(TPToolJsonText(TPToolGpsdObject(record)) + "\n");
        case TPToolFormat::Json: return writeStdout(TPToolJsonText(TPToolLocationObject(record, now)) + "\n");
        case TPToolFormat::Text: break;
    }
    return writeStdout(TPToolLocationText(record, now));
}

bool TPToolOutput::text(const std::string& human) const { return json() || writeStdout(human); }

bool TPToolOutput::readerGone() {
    if (!gReaderGone) {
        // A pipe whose reader has closed reports POLLERR to its writer.
        pollfd pfd{STDOUT_FILENO, 0, 0};
        // No events are requested because poll reports POLLERR regardless. The zero timeout keeps
        // this from blocking, as the wait loop calls it on every pass.
        if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR)) gReaderGone = true;
    }
    return gReaderGone;
}

bool TPToolOutput::writeFailed() { return gWriteFailed; }

// Handing the status back lets a command report and leave in one statement.
int TPToolOutput::fail(const std::string& message, int status) {
    note(message);
    return status;
}

void TPToolOutput::note(const std::string& message) {
    std::string line = "terrapos: " + message + "\n";
    // Sent as a single write so the line is not split by this process. A failure is ignored and
    // sets no flag, so a closed stderr does not stop a command.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string TPToolDegrees(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string TPToolTimeText(double absoluteTime) {
    if (!std::isfinite(absoluteTime)) return "unknown";
    double unix = absoluteTime + kAbsoluteTimeEpoch;
    // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 becomes second -1
    // plus 750 ms.
    double whole = std::floor(unix);
    time_t seconds = static_cast<time_t>(whole);
    int millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    // Rounding can reach a full second: a fraction of 0.9996 gives 1000 ms, which is carried over
    // so that the field stays within three digits.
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

int TPToolFixMode(const TPClientLocation& record) {
    if (!known(record.horizontalAccuracy) || !TPLocationCoordinate2DIsValid(record.coordinate)) return 0;
    // The vertical accuracy decides whether the altitude counts; the altitude itself may be
    // negative, as below sea level.
    return known(record.verticalAccuracy) && std::isfinite(record.altitude) ? 3 : 2;
}

double TPToolFixAge(const TPClientLocation& record, double now) {
    const double timestamp = record.timestamp;
    // A fix stamped ahead of `now`, or with a non-finite time, counts as brand new, so ages are
    // never negative or NaN.
    if (!std::isfinite(timestamp) || !std::isfinite(now) || now < timestamp) return 0.0;
    return now - timestamp;
}

TPDictionaryRef TPToolLocationObject(const TPClientLocation& record, double now) {
    // Fields of the packed record are read by value.
    const double latitude = record.coordinate.latitude, longitude = record.coordinate.longitude;
    const double timestamp = record.timestamp;
    const int32_t floor = record.floor, type = record.type;
    const int mode = TPToolFixMode(record);
    auto d = TPDictionary::create();
    d->set("latitude", TPNumber::createDouble(latitude));
    d->set("longitude", TPNumber::createDouble(longitude));
    setIfKnown(d, "horizontalAccuracy", record.horizontalAccuracy);
    // The altitude has no unknown marker of its own, so it is written just when the mode vouches
    // for it.
    if (mode == 3) {
        d->set("altitude", TPNumber::createDouble(record.altitude));
        d->set("verticalAccuracy", TPNumber::createDouble(record.verticalAccuracy));
    }
    setIfKnown(d, "speed", record.speed);
    setIfKnown(d, "speedAccuracy", record.speedAccuracy);
    setIfKnown(d, "course", record.course);
    setIfKnown(d, "courseAccuracy", record.courseAccuracy);
    d->set("time", TPStr(TPToolTimeText(timestamp)));
    // For a non-finite timestamp `time` reads "unknown" and the numeric key is left out.
    if (std::isfinite(timestamp))
        d->set("unixTime", TPNumber::createDouble(roundedToMilliseconds(timestamp + kAbsoluteTimeEpoch)));
    d->set("age", TPNumber::createDouble(roundedToMilliseconds(TPToolFixAge(record, now))));
    d->set("mode", TPNumber::createInt32(mode));
    // The largest int32 marks a fix without a floor; 0 and negative floors are real values and are
    // written.
    if (floor != 2147483647) d->set("floor", TPNumber::createInt32(floor));
    d->set("type", TPNumber::createInt32(type));
    d->set("source", TPStr(sourceName(type)));
    return d;
}

TPDictionaryRef TPToolGpsdObject(const TPClientLocation& record) {
    const int mode = TPToolFixMode(record);
    auto d = TPDictionary::create();
    d->set("class", TPStr("TPV"));
    d->set("device", TPStr("terrapos"));
    // gpsd's modes: 1 no fix, 2 2D, 3 3D.
    d->set("mode", TPNumber::createInt32(mode == 0 ? 1 : mode));
    d->set("time", TPStr(TPToolTimeText(record.timestamp)));
    // Without a fix the coordinates are left out, so a reader cannot mistake placeholder values
    // for a position.
    if (mode != 0) {
        d->set("lat", TPNumber::createDouble(record.coordinate.latitude));
        d->set("lon", TPNumber::createDouble(record.coordinate.longitude));
    }
    if (mode == 3) d->set("alt", TPNumber::createDouble(record.altitude));
    if (mode != 0) setIfKnown(d, "eph", record.horizontalAccuracy);
    if (mode == 3) setIfKnown(d, "epv", record.verticalAccuracy);
    setIfKnown(d, "track", record.course);
    setIfKnown(d, "speed", record.speed);
    setIfKnown(d, "eps", record.speedAccuracy);
    setIfKnown(d, "epd", record.courseAccuracy);
    return d;
}

std::string TPToolLocationText(const TPClientLocation& record, double now) {
    const double latitude = record.coordinate.latitude, longitude = record.coordinate.longitude;
    const double accuracy = record.horizontalAccuracy, altitude = record.altitude;
    const double speed = record.speed, course = record.course;
    std::string text = TPToolDegrees(latitude) + ", " + TPToolDegrees(longitude);
    char part[96];
    if (accuracy >= 0.0) {
        snprintf(part, sizeof part, " \xC2\xB1%.0f m", accuracy);
        text += part;
    }
    if (TPToolFixMode(record) == 3) {
        snprintf(part, sizeof part, ", altitude %.1f m", altitude);
        text += part;
    }
    if (speed >= 0.0) {
        snprintf(part, sizeof part, ", %.1f m/s", speed);
        text += part;
        // The course is shown only beside a known speed; the JSON forms treat the two separately.
        if (course >= 0.0) {
            snprintf(part, sizeof part, " course %.0f\xC2\xB0", course);
            text += part;
        }
    }
    snprintf(part, sizeof part, ", %.1f s old", TPToolFixAge(record, now));
    // `part` still holds the age formatted just above and goes last, after the time and the
    // source.
    text += ", " + TPToolTimeText(record.timestamp) + " (" + sourceName(record.type) + ")" + part + "\n";
    return text;
}

std::string TPToolJoinParts(const std::vector<std::string>& parts) {
    // Points into `parts`, which outlives the call. Each new part is compared with those kept so
    // far, a quadratic search that suits the few parts of an address.
    std::vector<const std::string*> kept;
    std::string line;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        bool seen = false;
        for (const std::string* k : kept) seen = seen || *k == part;
        if (seen) continue;
        kept.push_back(&part);
        if (!line.empty()) line += ", ";
        line += part;
    }
    return line;
}
