/*
 * Connects to gpsd on a reading thread, converts its reports to location records and hands them to
 * the shared delivery object, which posts them to the owner's queue. start() creates the wake
 * descriptor and opens the delivery session before it launches run(). run() loops over connect,
 * readConnection() and a pause() that grows between attempts. stop() sets the stop flag, ends
 * delivery, signals the descriptor both waits poll, and joins the thread before closing it.
 */
#include "Daemon/Sources/TPGpsdSource.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gps.h>

#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Time/TPClock.h"

namespace {

// libgps marks a quantity it does not know with NaN, so finite means reported.
bool known(double v) { return std::isfinite(v); }

}  // namespace

// Builds the record in a local and assigns `out` at the very end, so a rejected report leaves the
// caller's record untouched. Fields without a usable value keep what the invalid template gave
// them.
bool TPGpsdRecordFromData(const gps_data_t& data, const TPGpsdOptions& options, double now, TPClientLocation& out) {
    const gps_fix_t& fix = data.fix;
    if (!(data.set & LATLON_SET) || fix.mode < MODE_2D) return false;
    if (!TPLocationCoordinate2DIsValid({fix.latitude, fix.longitude})) return false;
    TPClientLocation r = TPLocationSourceMakeRecord(kTPLocationSourceTypeGNSS);
    r.coordinate = {fix.latitude, fix.longitude};
    std::memcpy(&r.rawCoordinate, &r.coordinate, sizeof r.coordinate);  // packed: no reference
    double h = -1.0;
    // Zero or negative estimates count as absent. Without eph the two axis errors are combined, so
    // epx 3 and epy 4 give 5 metres.
    if (known(fix.eph) && fix.eph > 0.0) h = fix.eph;
    else if (known(fix.epx) && known(fix.epy) && (fix.epx > 0.0 || fix.epy > 0.0)) h = std::hypot(fix.epx, fix.epy);
    // Written as a negated comparison so that NaN falls back to the default as well as the initial
    // -1.
    if (!(h > 0.0) || h > 1e7) h = options.defaultHorizontalAccuracy;
    r.horizontalAccuracy = h;
    const double altitude = known(fix.altMSL) ? fix.altMSL : fix.altHAE;
    if (fix.mode >= MODE_3D && known(altitude) && std::fabs(altitude) < 1e6) {
        r.altitude = altitude;
        // Without a vertical estimate the accuracy is scaled from the horizontal one: 50 metres
        // gives 75.
        r.verticalAccuracy = known(fix.epv) && fix.epv > 0.0 && fix.epv < 1e7 ? fix.epv : 1.5 * h;
    }
    if (known(fix.speed) && fix.speed >= 0.0 && fix.speed < 1e5) {
        r.speed = fix.speed;
        if (known(fix.eps) && fix.eps >= 0.0) r.speedAccuracy = fix.eps;
    }
    if (known(fix.track) && fix.track >= 0.0 && fix.track <= 360.0) {
        // Keeps course in [0, 360): a track of exactly 360 becomes 0.
        r.course = fix.track >= 360.0 ? 0.0 : fix.track;
        r.rawCourse = r.course;
        if (known(fix.epd) && fix.epd >= 0.0 && fix.epd <= 360.0) r.courseAccuracy = fix.epd;
    }
    const double unixTime = static_cast<double>(fix.time.tv_sec) + static_cast<double>(fix.time.tv_nsec) * 1e-9;
    // Moves the Unix time to the 2001 epoch of the records: 978307300 becomes 100. A report
    // without a time gets the caller's `now`.
    r.timestamp = (data.set & TIME_SET) && unixTime > 0.0 ? unixTime - kTPAbsoluteTimeIntervalSince1970 : now;
    out = r;
    return true;
}

TPGpsdSource::TPGpsdSource(TPGpsdOptions options) : options_(std::move(options)) {}

TPGpsdSource::~TPGpsdSource() { stop(); }

std::string TPGpsdSource::name() const { return "gpsd " + options_.host + ":" + options_.port; }

bool TPGpsdSource::start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
                         std::string* errorOut) {
    // run() returns only when stopping, so a joinable thread means started and not yet stopped.
    if (thread_.joinable()) {
        if (errorOut) *errorOut = name() + ": already started";
        return false;
    }
    if (!queue) {
        if (errorOut) *errorOut = name() + ": no delivery queue";
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        if (errorOut) *errorOut = name() + ": " + std::strerror(errno);
        return false;
    }
    // An earlier stop() leaves the flag set; it has to be cleared before the new thread tests it.
    stopping_.store(false);
    connections_.store(0);
    // The session must exist before the thread does, or its first error would find no session and
    // be dropped.
    delivery_.begin(std::move(queue), std::move(handlers));
    thread_ = std::thread([this] { run(); });
    return true;
}

void TPGpsdSource::stop() {
    if (!thread_.joinable()) return;
    // Set before the write below, so that a thread woken by the descriptor finds the flag already
    // true.
    stopping_.store(true);
    delivery_.end();
    // An eventfd takes an eight-byte count. Nothing reads it back, so the descriptor stays
    // readable and ends whichever poll comes next.
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    // The descriptor is closed after the join, since the thread may poll it until it exits.
    thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

bool TPGpsdSource::pause(double seconds) {
    if (stopping_.load()) return false;
    pollfd p{wakeFd_, POLLIN, 0};
    const double deadline = TPMonotonicNow() + seconds;
    for (;;) {
        const double left = deadline - TPMonotonicNow();
        if (left <= 0.0) return !stopping_.load();
        // Rounded up, because 0.4 ms truncated to 0 would make the loop spin until the deadline.
        // An interrupted poll goes round again with the time that is left.
        int rc = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
        if (stopping_.load()) return false;
        if (rc < 0 && errno != EINTR) return !stopping_.load();
    }
}

void TPGpsdSource::run() {
    // With the defaults, failed attempts are followed by waits of 0.5, 1, 2, 4, 8, 16 and then 30
    // seconds.
    double backoff = options_.initialBackoff > 0.0 ? options_.initialBackoff : 0.5;
    bool reportedUnreachable = false;
    while (!stopping_.load()) {
        gps_data_t data;
        std::memset(&data, 0, sizeof data);
        if (gps_open(options_.host.c_str(), options_.port.c_str(), &data) != 0) {
            if (!reportedUnreachable) {
                const std::string detail = name() + ": cannot connect: " + gps_errstr(errno);
                TP_LOG_INFO(kTPLogCategoryGnss, "Location source: %{public}s", detail.c_str());
                delivery_.error(TPLocationSourceError::NoSource, detail);
                reportedUnreachable = true;
            }
        } else {
            connections_.fetch_add(1);
            bool delivered = false;
            if (gps_stream(&data, WATCH_ENABLE | WATCH_JSON, nullptr) == 0) delivered = readConnection(data);
            gps_close(&data);
            // A connection that ended because of stop() is not reported as lost.
            if (stopping_.load()) break;
            const std::string detail = name() + ": the connection to gpsd ended";
            TP_LOG_INFO(kTPLogCategoryGnss, "Location source: %{public}s", detail.c_str());
            delivery_.error(TPLocationSourceError::SourceLost, detail);
            reportedUnreachable = true;  // "source lost" covers the reconnection attempts
            if (delivered) backoff = options_.initialBackoff > 0.0 ? options_.initialBackoff : 0.5;
        }
        if (!pause(backoff)) break;
        backoff = std::min(backoff * 2.0, options_.maxBackoff > 0.0 ? options_.maxBackoff : 30.0);
    }
}

bool TPGpsdSource::readConnection(gps_data_t& data) {
    bool delivered = false;
    // NaN equals nothing, so the first fix cannot be taken for a repeat.
    double lastTime = -1.0, lastLat = NAN, lastLon = NAN;
    int emptyReads = 0;
    pollfd p[2] = {{static_cast<int>(data.gps_fd), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stopping_.load()) {
        // libgps may hold whole reports in its buffer already.
        if (!gps_waiting(&data, 0)) {
            p[0].revents = p[1].revents = 0;
            // Waits without a timeout; the wake descriptor in the set is what lets stop()
            // interrupt it.
            int rc = ::poll(p, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return delivered;
            }
            if (stopping_.load()) return delivered;
            // A hang-up or error is passed on to gps_read, which then reports how the connection
            // ended.
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        errno = 0;
        const int got = gps_read(&data, nullptr, 0);
        if (got < 0) return delivered;
        if (got == 0) {
            // Readable yet nothing read: the peer has closed.
            if (++emptyReads >= 3 || (p[0].revents & (POLLHUP | POLLERR))) return delivered;
            continue;
        }
        emptyReads = 0;
        // Set by any successful read, with or without a fix; run() resets its back-off on it.
        delivered = true;
        TPClientLocation record;
        if (!TPGpsdRecordFromData(data, options_, TPAbsoluteTimeGetCurrent(), record)) continue;
        // Exact comparison works because a repeated report goes through the same conversion. Fixes
        // without a time are stamped with the current time, so they normally differ.
        if (record.timestamp == lastTime && record.coordinate.latitude == lastLat &&
            record.coordinate.longitude == lastLon)
            continue;
        lastTime = record.timestamp;
        lastLat = record.coordinate.latitude;
        lastLon = record.coordinate.longitude;
        delivery_.location(record);
    }
    return delivered;
}
