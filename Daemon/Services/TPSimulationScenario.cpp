/*
 * Turns property-list bytes into location records and back, refusing bad input with a text that
 * names the entry and the key. The reading path runs from ReadFile, which opens and loads the
 * file, into Parse, which finds the array and gives each dictionary to parseLocation; that one
 * draws single keys through number and integer. Records are collected in a local vector and handed
 * over once the whole list has passed, so a failure at the last entry leaves the caller's vector
 * as it was. Nothing is kept between calls.
 */
#include "Daemon/Services/TPSimulationScenario.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "System/File/TPOpenAsUser.h"

namespace {

// The largest int32_t, so an unknown floor lies within the range parseLocation accepts and reads
// back unchanged after a write.
constexpr int32_t kUnknownFloor = 2147483647;

// Lets callers of Parse and ReadFile pass a null errorOut. The form `return fail(...), false`
// reports and returns in one statement.
void fail(std::string* errorOut, std::string text) {
    if (errorOut) *errorOut = std::move(text);
}

// The number under `key`: true with `out` when present and finite; `present`
// tells a missing key from a bad value.
bool number(const TPDictionary& d, const char* key, double& out, bool& present, std::string* errorOut) {
    TPObjectRef v = d.get(key);
    present = v != nullptr;
    // A missing key counts as success and leaves `out` alone, so the value the caller put there
    // acts as the default.
    if (!v) return true;
    auto n = TPCast<TPNumber>(v);
    // The error text is stored without a null check, so errorOut must point to a string here;
    // Parse passes its own `why`.
    if (!n) {
        *errorOut = std::string("\"") + key + "\" is not a number";
        return false;
    }
    double x = n->doubleValue();
    // NaN compares false with both bounds, so without this test a NaN course would pass the range
    // check in parseLocation.
    if (!std::isfinite(x)) {
        *errorOut = std::string("\"") + key + "\" is not finite";
        return false;
    }
    out = x;
    return true;
}

// As with number(), a missing key keeps the caller's default. Both bounds must fit int32_t,
// because the value is narrowed after the check.
bool integer(const TPDictionary& d, const char* key, int64_t lo, int64_t hi, int32_t& out, std::string* errorOut) {
    TPObjectRef v = d.get(key);
    if (!v) return true;
    auto n = TPCast<TPNumber>(v);
    int64_t x = 0;
    if (!n || !n->getInt64(x)) {
        *errorOut = std::string("\"") + key + "\" is not an integer";
        return false;
    }
    if (x < lo || x > hi) {
        *errorOut = std::string("\"") + key + "\" is out of range";
        return false;
    }
    out = static_cast<int32_t>(x);
    return true;
}

// Fields are read into locals: the record is packed, and its members may not
// be bound to references.
bool parseLocation(const TPDictionary& d, TPClientLocation& r, std::string* errorOut) {
    // These starting values are the defaults of the format: the helpers overwrite them only for
    // keys that are present.
    double lat = 0, lon = 0, hacc = 5.0, alt = 0, vacc = -1, speed = -1, sacc = -1, course = -1, cacc = -1,
           time = 0, lifespan = -1;
    int32_t type = 1, floor = kUnknownFloor;

    // Each number() call sets this anew, so it has to be tested before the next call. Only the two
    // required coordinates look at it.
    bool present = false;
    if (!number(d, "Latitude", lat, present, errorOut)) return false;
    if (!present) return *errorOut = "\"Latitude\" is missing", false;
    if (!number(d, "Longitude", lon, present, errorOut)) return false;
    if (!present) return *errorOut = "\"Longitude\" is missing", false;
    // Each coordinate is tested with the other one set to 0, so the error names the one at fault:
    // latitude 91 with longitude 2 is checked as {91, 0}.
    if (!TPLocationCoordinate2DIsValid({lat, 0.0})) return *errorOut = "\"Latitude\" is out of range", false;
    if (!TPLocationCoordinate2DIsValid({0.0, lon})) return *errorOut = "\"Longitude\" is out of range", false;

    if (!number(d, "HorizontalAccuracy", hacc, present, errorOut)) return false;
    if (!(hacc > 0)) return *errorOut = "\"HorizontalAccuracy\" is not positive", false;
    if (!number(d, "Altitude", alt, present, errorOut)) return false;
    if (!number(d, "VerticalAccuracy", vacc, present, errorOut)) return false;
    if (!number(d, "Speed", speed, present, errorOut)) return false;
    if (!number(d, "SpeedAccuracy", sacc, present, errorOut)) return false;
    if (!number(d, "Course", course, present, errorOut)) return false;
    // -1 means unknown and is let through ahead of the range test. 0 and 360 both pass, -0.5 does
    // not.
    if (course != -1 && (course < 0 || course > 360)) return *errorOut = "\"Course\" is out of range", false;
    if (!number(d, "CourseAccuracy", cacc, present, errorOut)) return false;
    if (!number(d, "Lifespan", lifespan, present, errorOut)) return false;

    if (TPObjectRef t = d.get("Timestamp")) {
        if (auto date = TPCast<TPDate>(t)) {
            time = date->absoluteTime();
            // Plain numbers get this check inside number(); a date does not pass through there.
            if (!std::isfinite(time)) return *errorOut = "\"Timestamp\" is not finite", false;
        } else if (!number(d, "Timestamp", time, present, errorOut)) {
            *errorOut = "\"Timestamp\" is neither a number nor a date";
            return false;
        }
    }
    if (!integer(d, "Type", 1, 255, type, errorOut)) return false;
    // The bounds are the whole int32_t range, so this only refuses values that the narrowing would
    // change.
    if (!integer(d, "Floor", INT32_MIN, INT32_MAX, floor, errorOut)) return false;

    // Starts from a value-initialized record, so members that have no key in the file do not keep
    // what r held before.
    r = TPClientLocation{};
    r.coordinate = {lat, lon};
    // The file carries one coordinate and one course; the plain and the raw member both receive
    // it.
    r.rawCoordinate = {lat, lon};
    r.horizontalAccuracy = hacc;
    r.altitude = alt;
    r.verticalAccuracy = vacc;
    r.speed = speed;
    r.speedAccuracy = sacc;
    r.course = course;
    r.rawCourse = course;
    r.courseAccuracy = cacc;
    r.timestamp = time;
    r.lifespan = lifespan;
    r.type = type;
    r.floor = floor;
    return true;
}

}  // namespace

bool TPSimulationScenarioParse(const uint8_t* bytes, size_t length, std::vector<TPClientLocation>& out,
                               std::string* errorOut) {
    // ReadFile tests the size before it loads a file; this test covers bytes handed in directly.
    if (length > kTPScenarioMaxBytes) return fail(errorOut, "the scenario file is too large"), false;
    // Receives the inner error texts, so a prefix can be added and the helpers have a string to
    // write to even when errorOut is null.
    std::string why;
    TPObjectRef root = TPPropertyListCreateWithData(bytes, length, nullptr, &why);
    if (!root) return fail(errorOut, "the scenario is not a property list: " + why), false;
    TPArrayRef list = TPCast<TPArray>(root);
    if (!list) {
        auto dict = TPCast<TPDictionary>(root);
        if (!dict) return fail(errorOut, "the scenario is neither an array nor a dictionary"), false;
        list = dict->getAs<TPArray>("Locations");
        if (!list) return fail(errorOut, "the scenario has no \"Locations\" array"), false;
    }
    if (list->empty()) return fail(errorOut, "the scenario holds no locations"), false;
    // Tested before the reserve below, which keeps that allocation within kTPScenarioMaxLocations
    // records.
    if (list->count() > kTPScenarioMaxLocations) return fail(errorOut, "the scenario holds too many locations"), false;
    std::vector<TPClientLocation> result;
    result.reserve(list->count());
    for (size_t i = 0; i < list->count(); ++i) {
        auto d = TPCast<TPDictionary>(list->at(i));
        // The index counts from 0, so the first entry of the file is reported as location 0.
        if (!d) return fail(errorOut, "location " + std::to_string(i) + ": not a dictionary"), false;
        TPClientLocation r;
        if (!parseLocation(*d, r, &why)) return fail(errorOut, "location " + std::to_string(i) + ": " + why), false;
        result.push_back(r);
    }
    out = std::move(result);
    return true;
}

// Values are written as they stand, without the checks of parseLocation: a record with
// horizontalAccuracy 0 gives a file that Parse refuses. rawCoordinate and rawCourse are left out,
// since the parser fills them from the plain values.
bool TPSimulationScenarioWrite(const std::vector<TPClientLocation>& locations, TPPropertyListFormat format,
                               std::vector<uint8_t>& out, std::string* errorOut) {
    TPArrayRef list = TPArray::create();
    for (const TPClientLocation& r : locations) {
        TPDictionaryRef d = TPDictionary::create();
        d->set("Latitude", TPNumber::createDouble(r.coordinate.latitude));
        d->set("Longitude", TPNumber::createDouble(r.coordinate.longitude));
        d->set("HorizontalAccuracy", TPNumber::createDouble(r.horizontalAccuracy));
        d->set("Altitude", TPNumber::createDouble(r.altitude));
        d->set("VerticalAccuracy", TPNumber::createDouble(r.verticalAccuracy));
        d->set("Speed", TPNumber::createDouble(r.speed));
        d->set("SpeedAccuracy", TPNumber::createDouble(r.speedAccuracy));
        d->set("Course", TPNumber::createDouble(r.course));
        d->set("CourseAccuracy", TPNumber::createDouble(r.courseAccuracy));
        d->set("Timestamp", TPNumber::createDouble(r.timestamp));
        d->set("Lifespan", TPNumber::createDouble(r.lifespan));
        d->set("Type", TPNumber::createInt32(r.type));
        d->set("Floor", TPNumber::createInt32(r.floor));
        list->append(d);
    }
    TPDictionaryRef root = TPDictionary::create();
    root->set("Locations", list);
    return TPPropertyListCreateData(root, format, out, errorOut);
}

bool TPSimulationScenarioReadFile(const std::string& path, uid_t uid, gid_t gid,
                                  std::vector<TPClientLocation>& out, std::string* errorOut) {
    // The empty test must come first, as path[0] is looked at next. A relative path would be
    // resolved against the service's working directory, not the caller's.
    if (path.empty() || path[0] != '/') return fail(errorOut, "the scenario path is not absolute"), false;
    // Opened with the caller's own rights (every directory on the way is
    // judged for the caller, not for the service). Non-blocking, so that a
    // FIFO planted under the name cannot stall the service; it is refused
    // below as not a regular file.
    int fd = TPOpenAsUser(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, uid, gid);
    if (fd < 0) return fail(errorOut, "cannot open " + path + ": " + std::strerror(errno)), false;
    // Closed however this returns: the texts and the buffer below may throw
    // std::bad_alloc.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer holds for the file that is read
    // even if the name is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0;
    std::string why;
    if (!ok) why = "cannot read the file's status";
    else if (!S_ISREG(st.st_mode)) ok = false, why = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > kTPScenarioMaxBytes) ok = false, why = "the file is too large";
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read() may deliver less than asked, so each round goes on at `got`. A call interrupted
        // by a signal is repeated.
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // Cuts the unread tail when the file shrank after fstat, so the parser sees no zero bytes
        // as padding.
        bytes.resize(got);
    }
    ::close(fd);
    // Disarms the guard: the descriptor number may be reused at once, and a second close would hit
    // whatever holds it then.
    closer.fd = -1;
    if (!ok) return fail(errorOut, path + ": " + why), false;
    return TPSimulationScenarioParse(bytes.data(), bytes.size(), out, errorOut);
}
