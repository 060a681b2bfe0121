// A location source of the daemon: something that produces fixes as
// TPClientLocation records (a fixed position, a replayed file, gpsd).
//
// Delivery. start() hands the source a serial queue and handlers; every
// handler call runs as a block on that queue, in the order the source
// produced the events. Once stop() has returned on that queue no handler runs
// again; when stop() is called from another thread one call may be under way.
// A source may be started again after stop().
//
// Errors. A source that cannot produce fixes reports TPLocationSourceError
// with a detail text; the reason words ("no source", "source lost") are what
// the daemon shows its clients. A source keeps trying where that makes sense
// (gpsd reconnects), so an error is not the end of the stream.
//
// Thread rule: start(), stop() and name() from any thread, not concurrently
// with each other for one source.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Protocol/TPClientTypes.h"
#include "Daemon/Sources/TPLocationSourceTypes.h"
#include "System/Dispatch/TPDispatchQueue.h"

enum class TPLocationSourceError {
    NoSource,    // nothing to read: no file, no usable fix in it, no gpsd to connect to
    SourceLost,  // the source went away while it was delivering (gpsd ended)
};

// "no source" or "source lost".
const char* TPLocationSourceErrorReason(TPLocationSourceError error);

struct TPLocationSourceHandlers {
    std::function<void(const TPClientLocation&)> onLocation;
    // Optional: fixes that fell due at once (a fast replay), in order, in one
    // call, so that the owner can hand them on together; without it each
    // goes to onLocation.
    std::function<void(const TPClientLocation* fixes, size_t count)> onLocations;
    // Optional.
    std::function<void(TPLocationSourceError, const std::string& detail)> onError;
    // Optional: a replay that does not loop has delivered its last fix.
    std::function<void()> onFinished;
};

class TPLocationSource {
public:
    virtual ~TPLocationSource() = default;
    TPLocationSource() = default;
    TPLocationSource(const TPLocationSource&) = delete;
    TPLocationSource& operator=(const TPLocationSource&) = delete;

    // A short description for logs ("fixed 48.85000,2.35000", "gpsd 127.0.0.1:2947").
    virtual std::string name() const = 0;
    // Starts producing fixes. False (nothing delivered, `errorOut` set when given)
    // when the source is already running or cannot start at all, e.g. a replay
    // file that does not parse.
    virtual bool start(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers,
                       std::string* errorOut = nullptr) = 0;
    // Stops producing fixes; see the banner for what may still run. Blocks
    // until the source's own work (a reading thread) has ended.
    virtual void stop() = 0;
};

// Initial great-circle bearing from one point to another, degrees in [0, 360).
double TPLocationSourceBearing(double lat1, double lon1, double lat2, double lon2);

// A record starting from the invalid template, marked as a fix of `type`.
TPClientLocation TPLocationSourceMakeRecord(int32_t type);

// The delivery half every source shares: posts handler calls to the queue (or
// calls them at once when already on it) and drops them after stop. Any
// thread; end() called off the queue waits for a handler that is running, so
// none runs once it returns.
class TPLocationSourceDelivery {
public:
    void begin(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers);
    void end();
    bool active() const;
    void location(const TPClientLocation& record);
    // `count` records that are due at once (see onLocations).
    void locations(const TPClientLocation* records, size_t count);
    void error(TPLocationSourceError error, const std::string& detail);
    void finished();

private:
    struct Session {
        std::shared_ptr<TPDispatchQueue> queue;
        TPLocationSourceHandlers handlers;
        std::atomic<bool> live{true};
    };
    std::shared_ptr<Session> current() const;

    mutable TPStdMutex mutex_;
    std::shared_ptr<Session> session_ TP_GUARDED_BY(mutex_);
};
