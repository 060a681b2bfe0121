// Fixes from a running gpsd, read through libgps.
//
// A reading thread connects (gps_open, then gps_stream with WATCH_ENABLE |
// WATCH_JSON), waits on the connection's descriptor and turns each TPV report
// with a 2D or 3D fix into a record of type kTPLocationSourceTypeGNSS:
// accuracy from gpsd's error estimates (eph, else epx/epy; epv for altitude),
// speed (eps), course (track, epd), altitude (MSL, else above the ellipsoid)
// and gpsd's time of the fix. Reports whose coordinate is missing, non-finite
// or out of range are dropped; a report repeating the previous fix (same time
// and coordinate, as gpsd sends for each sentence of one cycle) is delivered
// once.
//
// Connection. When gpsd cannot be reached the source reports "no source" once
// and keeps trying; when an open connection ends it reports "source lost" and
// reconnects. Attempts are spaced by a back-off that doubles from
// `initialBackoff` up to `maxBackoff` and starts over after a connection
// delivered a report.
//
// Thread rule: as TPLocationSource; stop() wakes the reading thread and joins it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Daemon/Sources/TPLocationSource.h"

struct TPGpsdOptions {
    std::string host = "127.0.0.1";
    std::string port = "2947";
    double initialBackoff = 0.5;  // seconds
    double maxBackoff = 30.0;     // seconds
    // Horizontal accuracy of a fix for which gpsd gives no error estimate.
    double defaultHorizontalAccuracy = 50.0;  // metres
};

struct gps_data_t;

// The record for one gpsd report, or false when it holds no usable fix.
// Exposed for tests; `now` stamps a fix that carries no time.
bool TPGpsdRecordFromData(const gps_data_t& data, const TPGpsdOptions& options, double now, TPClientLocation& out);

class TPGpsdSource : public TPLocationSource {
public:
    explicit TPGpsdSource(TPGpsdOptions options);
    ~TPGpsdSource() override;
    std::string name() const override;
    bool start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
               std::string* errorOut = nullptr) override;
    void stop() override;

    // Connections made since start (reconnections included). Any thread.
    uint64_t connectionCount() const { return connections_.load(); }

private:
    void run();
    // Waits `seconds` or until stop; false when stopping.
    bool pause(double seconds);
    // Reads one connection until it ends or stop; true when it delivered a report.
    bool readConnection(gps_data_t& data);

    // Constant after construction.
    const TPGpsdOptions options_;

    TPLocationSourceDelivery delivery_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> connections_{0};
    int wakeFd_ = -1;     // eventfd written by stop(); owned while running
    std::thread thread_;  // only from start/stop
};
