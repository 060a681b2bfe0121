// Recorded times: civil UTC fields and ISO 8601 text as absolute time.
#include "Daemon/Sources/TPTrackTime.h"

#include <string_view>

#include "System/Time/TPCivilDate.h"
#include "System/Time/TPClock.h"

namespace {

// Reads exactly `count` decimal digits, so a sign or blank inside a field is refused. The length
// is checked before any character is touched, and `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

bool TPTrackAbsoluteTime(int year, int month, int day, int hour, int minute, double second, double& out) {
    // The order matters: the month is known to be 1 to 12 before TPDaysInMonth is asked about it.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(TPDaysInMonth(year, static_cast<unsigned>(month))))
        return false;
    // The negated comparisons also refuse NaN. Seconds up to just below 61 admit a leap second,
    // and 23:59:60 gives the same value as 00:00:00 of the next day.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || !(second >= 0.0) || !(second < 61.0)) return false;
    const int64_t days = TPDaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Counts from 1970 and then moves the origin to 2001: 2001-01-01 is day 11323, or 978307200 s,
    // which leaves 0.
    out = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second -
          kTPAbsoluteTimeIntervalSince1970;
    return true;
}

bool TPTrackParseISO8601(std::string_view s, double& absoluteTime, bool schemaFormOnly) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    int y, mo, d, h, mi, sec;
    // The length test comes first because the fixed positions up to 18 are read without further
    // checks.
    if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return false;
    size_t pos = 19;
    double fraction = 0.0;
    if (pos < s.size() && (s[pos] == '.' || (s[pos] == ',' && !schemaFormOnly))) {
        ++pos;
        double scale = 0.1;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Nine digits count and later ones are passed over, so a long fraction is accepted but
            // not refined. For ".250" the sum is 0.2 + 0.05 + 0.
            if (pos - start < 9) fraction += (s[pos] - '0') * scale;
            scale /= 10.0;
            ++pos;
        }
        if (pos == start) return false;
    }
    int offsetSeconds = 0;
    if (pos < s.size()) {
        if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh, om;
            if (!digits(s, pos + 1, 2, oh) || oh > 23) return false;
            size_t mpos = pos + 3;
            if (mpos < s.size() && s[mpos] == ':') ++mpos;
            else if (schemaFormOnly) return false;
            // The minutes must end the text, so nothing may follow the offset.
            if (!digits(s, mpos, 2, om) || om > 59 || mpos + 2 != s.size()) return false;
            offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
            pos = s.size();
        } else {
            return false;
        }
    }
    if (pos != s.size()) return false;
    double t;
    if (!TPTrackAbsoluteTime(y, mo, d, h, mi, sec + fraction, t)) return false;
    // Local time is UTC plus the offset, hence the subtraction: +02:00 takes away 7200 s. The
    // output is untouched on every failing path.
    absoluteTime = t - offsetSeconds;
    return true;
}

