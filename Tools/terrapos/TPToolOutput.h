// How `terrapos` prints: results on stdout, either as human-readable lines or
// (with --json) as one JSON object per line written by the library's JSON
// writer; failures as one "terrapos: ..." line on stderr.
//
// Thread rule: only on the main thread.
#pragma once

#include <string>

#include "Client/TPClientTypes.h"
#include "System/Value/TPValue.h"

class TPToolOutput {
public:
    explicit TPToolOutput(bool json) : json_(json) {}
    bool json() const { return json_; }

    // One result: `object` as a JSON line, or `human` (which ends in a
    // newline) as it is. Flushed at once so that followers see each result.
    void result(const TPDictionaryRef& object, const std::string& human) const;

    // "terrapos: <message>" on stderr; returns the failure exit status 1.
    static int fail(const std::string& message);

private:
    const bool json_;
};

// ---- Results as values (the JSON form) and as text ----

// A location record: coordinate, accuracies, altitude, speed, course, the
// absolute timestamp and its UTC text, the floor when known, the source type.
TPDictionaryRef TPToolLocationObject(const TPClientLocation& record);
std::string TPToolLocationText(const TPClientLocation& record);

// The absolute time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string TPToolTimeText(double absoluteTime);

// "%.6f" without the noise of ostream formatting.
std::string TPToolDegrees(double value);
