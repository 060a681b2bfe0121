// Test support for the location sources: a collector of delivered events
// that tests wait on (bounded waits, no fixed sleeps), and NMEA helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Daemon/Sources/TPLocationSource.h"

// Gathers what a location source reports and lets a test block until enough has arrived.
// handlers() builds callbacks that store each fix, error or finish under one mutex and then signal
// the condition variable on which waitFor() sleeps. The callbacks hold a plain pointer to the
// collector, so it must outlive any source that can still call them.
class TPSourceCollector {
public:
    TPLocationSourceHandlers handlers() {
        TPLocationSourceHandlers h;
        h.onLocation = [this](const TPClientLocation& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            fixes_.push_back(r);
            changed_.notify_all();
        };
        h.onError = [this](TPLocationSourceError e, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(e);
            changed_.notify_all();
        };
        h.onFinished = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        };
        return h;
    }
    // Waits up to `seconds` for `pred()` (called under the lock).
    template <typename Pred>
    bool waitFor(double seconds, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The lock is released while sleeping, so the callbacks can get in. On timeout the
        // predicate is tried once more and its result returned.
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(); });
    }
    bool waitForFixes(size_t count, double seconds) {
        // Reads the field directly because the lock is already held here; calling fixes() would
        // lock the mutex a second time.
        return waitFor(seconds, [&] { return fixes_.size() >= count; });
    }
    bool waitForError(TPLocationSourceError e, size_t count, double seconds) {
        return waitFor(seconds, [&] {
            size_t n = 0;
            // Adds one for each match, so errors of other kinds do not count towards the total.
            for (auto x : errors_) n += x == e;
            return n >= count;
        });
    }
    std::vector<TPClientLocation> fixes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fixes_;
    }
    std::vector<TPLocationSourceError> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    // Only inside waitFor's predicate.
    const std::vector<TPClientLocation>& fixesLocked() const { return fixes_; }
    bool finishedLocked() const { return finished_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TPClientLocation> fixes_;
    std::vector<TPLocationSourceError> errors_;
    bool finished_ = false;
};

// "$body*HH\r\n" with the right checksum.
inline std::string TPTestNMEASentence(const std::string& body) {
    // XOR of the bytes between "$" and "*". For the body "AB", 0x41 ^ 0x42 = 0x03, which gives
    // "$AB*03\r\n". The cast keeps a negative char from setting higher bits, so two hex digits are
    // enough.
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    // Needs six bytes: the star, two digits, CR, LF and the terminating null.
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Only builds the path, without checking that the sample exists.
inline std::string TPTestSamplePath(const std::string& name) {
    return std::string(TP_SOURCE_DIR) + "/Daemon/Sources/samples/" + name;
}
