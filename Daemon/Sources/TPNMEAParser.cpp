// NMEA 0183 reading. A log is a sequence of sentences, one a line:
//   $ttSSS,field,field,...*HH
// where HH is the XOR of the characters between '$' and '*'. Sentences that
// share a time of day describe one fix and are merged; a fix is complete when
// a sentence with another time arrives or the log ends.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "Daemon/Sources/TPLocationSource.h"
#include "Daemon/Sources/TPTrack.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"

namespace {

constexpr size_t kMaxSentence = 128;  // the standard allows 82; some receivers write more
// Bounds the work a line made mostly of commas can cause.
constexpr size_t kMaxFields = 40;
// A knot is 1852 metres an hour, so 10 knots are about 5.14 m/s.
constexpr double kKnotsToMetresPerSecond = 1852.0 / 3600.0;

// Accepts a plain decimal that fills the whole field; an empty field, trailing characters or an
// exponent fail, and `out` is then unchanged. from_chars does not take a leading plus, so it is
// removed first, and it can parse "inf" and "nan", which the finite check turns away.
bool number(std::string_view s, double& out) {
    if (s.empty()) return false;
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "ddmm.mmmm" (or "dddmm.mmmm") with its hemisphere letter.
bool angle(std::string_view value, std::string_view hemisphere, int degreeDigits, double& out) {
    const size_t dot = value.find('.');
    const size_t whole = dot == std::string_view::npos ? value.size() : dot;
    // The digits before the point must be exactly the degrees plus two for the minutes.
    // "4812.3000" with two degree digits splits into 48 and 12.3, giving 48.205.
    if (whole != static_cast<size_t>(degreeDigits) + 2) return false;
    for (size_t i = 0; i < whole; ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    double degrees = 0.0, minutes = 0.0;
    if (!number(value.substr(0, degreeDigits), degrees) || !number(value.substr(degreeDigits), minutes)) return false;
    if (!(minutes < 60.0)) return false;
    double v = degrees + minutes / 60.0;
    if (hemisphere == "S" || hemisphere == "W") v = -v;
    else if (hemisphere != "N" && hemisphere != "E") return false;
    out = v;
    return true;
}

// Turns "hhmmss" with optional decimals into seconds since midnight: "123519.5" gives 43200 + 2100
// + 19.5 = 45319.5.
bool timeOfDay(std::string_view s, double& out) {
    if (s.size() < 6) return false;
    for (size_t i = 0; i < 6; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    const int h = (s[0] - '0') * 10 + (s[1] - '0');
    const int m = (s[2] - '0') * 10 + (s[3] - '0');
    double sec = 0.0;
    if (!number(s.substr(4), sec)) return false;
    // Seconds up to just below 61 are allowed, which leaves room for a leap second.
    if (h > 23 || m > 59 || !(sec >= 0.0 && sec < 61.0)) return false;
    out = h * 3600.0 + m * 60.0 + sec;
    return true;
}

struct Date {
    int year = 0, month = 0, day = 0;
    // date() yields years from 1980 to 2079, so 0 can stand for no date.
    bool known() const { return year != 0; }
};

bool date(std::string_view s, Date& out) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    Date d;
    d.day = (s[0] - '0') * 10 + (s[1] - '0');
    d.month = (s[2] - '0') * 10 + (s[3] - '0');
    const int yy = (s[4] - '0') * 10 + (s[5] - '0');
    // Two-digit years below 80 belong to the 2000s: "230394" is 23 March 1994 and "010179" is 1
    // January 2079.
    d.year = yy < 80 ? 2000 + yy : 1900 + yy;
    double check;
    // The computed time is not used; the call is there to refuse a day and month that form no
    // date.
    if (!TPTrackAbsoluteTime(d.year, d.month, d.day, 0, 0, 0.0, check)) return false;
    out = d;
    return true;
}

// What the sentences of one time of day said.
struct Epoch {
    bool open = false;
    double tod = -1.0;
    // A position is stored when its coordinates parse; `valid` is set after that by an RMC or GGA
    // that declares a fix. flush() requires both.
    bool havePosition = false, valid = false;
    double latitude = 0.0, longitude = 0.0;
    double speed = -1.0, course = -1.0;
    bool haveAltitude = false;
    double altitude = 0.0;
    double hdop = -1.0, vdop = -1.0;
    double latError = -1.0, lonError = -1.0, altError = -1.0;
};

// Reads the log line by line and gathers sentences into one open epoch. A sentence with a new time
// flushes that epoch into `result`, and run() flushes the last one.
class Parser {
public:
    bool run(const uint8_t* bytes, size_t length, std::string* errorOut);
    TPTrackParseResult result;

private:
    void line(std::string_view text);
    bool sentence(std::string_view type, const std::vector<std::string_view>& f);
    bool startEpoch(double tod);
    void flush();
    bool position(std::string_view lat, std::string_view ns, std::string_view lon, std::string_view ew);

    Epoch epoch_;
    // Kept across epochs, since RMC is the one sentence handled here that carries a date; later
    // fixes use it until another arrives.
    Date date_;
    bool tooMany_ = false;
};

bool Parser::run(const uint8_t* bytes, size_t length, std::string* errorOut) {
    size_t start = 0;
    // Runs one step past the last byte so that a final line without a newline is still handled.
    // The loop ends early once the limit on fixes is exceeded.
    for (size_t i = 0; i <= length && !tooMany_; ++i) {
        if (i == length || bytes[i] == '\n') {
            std::string_view text(reinterpret_cast<const char*>(bytes) + start, i - start);
            start = i + 1;
            line(text);
        }
    }
    if (!tooMany_) flush();
    // Tested again because the final flush can also be the one that exceeds the limit.
    if (tooMany_) {
        if (errorOut) *errorOut = "the NMEA log has more than " + std::to_string(kTPTrackMaxPoints) + " fixes";
        return false;
    }
    return true;
}

void Parser::line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return;
    if (text.size() > kMaxSentence || text.front() != '$') {
        ++result.skipped;
        return;
    }
    const size_t star = text.rfind('*');
    // The star must be followed by exactly two characters. A missing or misplaced checksum counts
    // as a checksum error too.
    if (star == std::string_view::npos || star + 3 != text.size()) {
        ++result.skipped;
        ++result.checksumErrors;
        return;
    }
    const int hi = hexDigit(text[star + 1]), lo = hexDigit(text[star + 2]);
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(text[i]);
    // The digit check comes first, as a -1 from hexDigit would make the combined value
    // meaningless.
    if (hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != sum) {
        ++result.skipped;
        ++result.checksumErrors;
        return;
    }
    std::string_view body = text.substr(1, star - 1);
    std::vector<std::string_view> fields;
    size_t pos = 0;
    for (;;) {
        const size_t comma = body.find(',', pos);
        fields.push_back(body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        // Stops as soon as there is one field too many, and the check below then rejects the
        // sentence.
        if (comma == std::string_view::npos || fields.size() > kMaxFields) break;
        pos = comma + 1;
    }
    // Five characters are two for the talker and three for the type; an address of any other
    // length is skipped.
    if (fields.size() > kMaxFields || fields[0].size() != 5) {
        ++result.skipped;
        return;
    }
    // Any talker (GP, GN, GL, GA, ...): only the sentence type matters.
    if (!sentence(fields[0].substr(2), fields)) ++result.skipped;
}

// Sentences with the same time of day join the open epoch. Any other time, earlier or later,
// completes it and opens a new one.
bool Parser::startEpoch(double tod) {
    if (epoch_.open && epoch_.tod == tod) return true;
    flush();
    epoch_ = Epoch{};
    epoch_.open = true;
    epoch_.tod = tod;
    return true;
}

bool Parser::position(std::string_view lat, std::string_view ns, std::string_view lon, std::string_view ew) {
    double la, lo;
    if (!angle(lat, ns, 2, la) || !angle(lon, ew, 3, lo) || !TPLocationCoordinate2DIsValid({la, lo})) return false;
    // The first position of an epoch is kept. RMC and GGA normally both give one, and the second
    // is checked but not stored.
    if (!epoch_.havePosition) {
        epoch_.latitude = la;
        epoch_.longitude = lo;
        epoch_.havePosition = true;
    }
    return true;
}

// Returns false for a sentence that cannot be used, which line() counts as skipped. Types not
// handled here, and sentences saying there is no fix, return true and are not counted.
bool Parser::sentence(std::string_view type, const std::vector<std::string_view>& f) {
    // Yields an empty field past the end, so that the mode indicator can be tested on shorter RMC
    // sentences.
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string_view(); };
    double tod, v;
    if (type == "RMC") {
        if (f.size() < 10 || !timeOfDay(f[1], tod)) return false;
        Date d;
        // An empty date is accepted, but a malformed one rejects the sentence before it can touch
        // the open epoch.
        if (!field(9).empty() && !date(f[9], d)) return false;
        startEpoch(tod);
        // Must follow startEpoch(), which may flush the previous fix with the old date. At
        // midnight, a fix at 235959 keeps its day while the one at 000000 gets the next.
        if (d.known()) date_ = d;
        // Status "V", or the mode indicator "N" of later versions: no fix.
        if (f[2] != "A" || field(12) == "N") return true;
        if (!position(f[3], f[4], f[5], f[6])) return false;
        epoch_.valid = true;
        if (number(f[7], v) && v >= 0.0 && v < 1e5) epoch_.speed = v * kKnotsToMetresPerSecond;
        if (number(f[8], v) && v >= 0.0 && v <= 360.0) epoch_.course = v >= 360.0 ? 0.0 : v;
        return true;
    }
    if (type == "GGA") {
        if (f.size() < 10 || !timeOfDay(f[1], tod)) return false;
        double quality = 0.0;
        if (!number(f[6], quality)) return false;
        startEpoch(tod);
        // The epoch stays open at quality 0, so other sentences of the same time can still add to
        // it.
        if (quality <= 0.0) return true;
        if (!position(f[2], f[3], f[4], f[5])) return false;
        epoch_.valid = true;
        // Fills HDOP only when it is still unset, whereas GSA below overwrites it; the GSA value
        // therefore wins in either order.
        if (number(f[8], v) && v > 0.0 && v < 1000.0 && epoch_.hdop < 0.0) epoch_.hdop = v;
        if (number(f[9], v) && std::fabs(v) < 1e6) {
            epoch_.altitude = v;
            epoch_.haveAltitude = true;
        }
        return true;
    }
    if (type == "GSA") {
        if (f.size() < 18) return false;
        // Dilutions belong to the fix being assembled; without one they are dropped.
        if (!epoch_.open) return true;
        if (number(f[16], v) && v > 0.0 && v < 1000.0) epoch_.hdop = v;
        if (number(f[17], v) && v > 0.0 && v < 1000.0) epoch_.vdop = v;
        return true;
    }
    if (type == "GST") {
        if (f.size() < 9 || !timeOfDay(f[1], tod)) return false;
        startEpoch(tod);
        // The standard deviations of latitude, longitude and altitude, in metres, which flush()
        // prefers to the dilutions.
        if (number(f[6], v) && v >= 0.0 && v < 1e6) epoch_.latError = v;
        if (number(f[7], v) && v >= 0.0 && v < 1e6) epoch_.lonError = v;
        if (number(f[8], v) && v >= 0.0 && v < 1e6) epoch_.altError = v;
        return true;
    }
    return true;  // other sentences carry nothing a fix needs
}

void Parser::flush() {
    // Copied and reset first, so every return below leaves no epoch open.
    Epoch e = epoch_;
    epoch_ = Epoch{};
    if (!e.open || !e.havePosition || !e.valid) return;
    // Checked before adding: a log with exactly the maximum number of fixes passes, and one more
    // fails the whole parse.
    if (result.points.size() >= kTPTrackMaxPoints) {
        tooMany_ = true;
        return;
    }
    // Horizontal accuracy comes from the best figure at hand: the GST errors combined (3 and 4
    // give 5 metres), else HDOP times a fixed scale, else the default.
    TPClientLocation r = TPLocationSourceMakeRecord(kTPLocationSourceTypeReplay);
    r.coordinate = {e.latitude, e.longitude};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed: no reference
    if (e.latError >= 0.0 && e.lonError >= 0.0 && (e.latError > 0.0 || e.lonError > 0.0))
        r.horizontalAccuracy = std::hypot(e.latError, e.lonError);
    else if (e.hdop > 0.0)
        r.horizontalAccuracy = e.hdop * kTPTrackMetresPerDOP;
    else
        r.horizontalAccuracy = kTPTrackDefaultHorizontalAccuracy;
    // Without an altitude, both vertical fields keep the template's values.
    if (e.haveAltitude) {
        r.altitude = e.altitude;
        r.verticalAccuracy = e.altError > 0.0   ? e.altError
                             : e.vdop > 0.0     ? e.vdop * kTPTrackMetresPerDOP
                                                : kTPTrackDefaultVerticalAccuracy;
    }
    // Still -1 when no RMC supplied them, which marks speed and course as unknown.
    r.speed = e.speed;
    r.course = e.course;
    r.rawCourse = e.course;
    // Without any date the times are taken on 2001-01-01, which still paces a replay.
    double midnight = 0.0;
    if (date_.known()) TPTrackAbsoluteTime(date_.year, date_.month, date_.day, 0, 0, 0.0, midnight);
    r.timestamp = midnight + e.tod;
    result.points.push_back(r);
}

}  // namespace

// `out` is assigned only on success. A log without a single valid fix is a failure, and its
// message counts the skipped sentences when there were any.
bool TPNMEAParse(const uint8_t* bytes, size_t length, TPTrackParseResult& out, std::string* errorOut) {
    if (length > kTPTrackMaxBytes) {
        if (errorOut) *errorOut = "the NMEA log is larger than " + std::to_string(kTPTrackMaxBytes) + " bytes";
        return false;
    }
    // A null buffer is treated as an empty log and ends in the no-fix error below.
    if (!bytes) length = 0;
    Parser parser;
    if (!parser.run(bytes, length, errorOut)) return false;
    if (parser.result.points.empty()) {
        if (errorOut) {
            *errorOut = "the NMEA log has no valid fix";
            if (parser.result.skipped)
                *errorOut += " (" + std::to_string(parser.result.skipped) + " unusable sentences, " +
                          std::to_string(parser.result.checksumErrors) + " with a bad checksum)";
        }
        return false;
    }
    // Needs the complete list, so it runs after the last flush and before the result is handed
    // over.
    TPTrackFillMotion(parser.result.points);
    out = std::move(parser.result);
    return true;
}
