// How `terrapos` prints: results on stdout, either as human-readable lines,
// as one JSON object per line (--json) or, for fixes, as gpsd-style TPV
// objects (--gpsd); failures and notes as "terrapos: ..." lines on stderr.
//
// The tool's JSON is made for programs: real booleans (true/false), numbers
// with up to 15 significant digits, non-finite numbers as null, times as
// ISO 8601 UTC text with milliseconds. (The library's logging JSON writer
// keeps its own format; this one is the tool's.)
//
// Output goes straight to the stdout descriptor, checked on every write:
// when the reader has gone away (EPIPE, or a pipe with no reader left) the
// result calls answer false and readerGone() holds, so that a follow ends
// quietly with status 0 as `| head -1` expects.
//
// Thread rule: only on the main thread.
#pragma once

#include <string>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "System/Value/TPValue.h"

enum class TPToolFormat { Text, Json, Gpsd };

class TPToolOutput {
public:
    explicit TPToolOutput(TPToolFormat format) : format_(format) {}
    TPToolFormat format() const { return format_; }
    bool json() const { return format_ != TPToolFormat::Text; }

    // One result: `object` as a JSON line, or `human` (which ends in a
    // newline) as it is. False when stdout cannot be written any more.
    bool result(const TPDictionaryRef& object, const std::string& human) const;
    // One fix in the chosen format; `now` is the absolute time its age is
    // measured against.
    bool location(const TPClientLocation& record, double now) const;
    // Text that only the human form shows (a banner); true in JSON modes.
    bool text(const std::string& human) const;

    // Whether the reader of stdout has gone away; also polls the descriptor,
    // so that an idle follow notices a closed pipe before its next result.
    static bool readerGone();
    // Whether a write failed for another reason (reported once on stderr).
    static bool writeFailed();

    // "terrapos: <message>" on stderr; returns `status`.
    static int fail(const std::string& message, int status = 1);
    // "terrapos: <message>" on stderr, for notes while a command goes on.
    static void note(const std::string& message);

private:
    const TPToolFormat format_;
};

// ---- Results as values (the JSON forms) and as text ----

// A fix as the --json object: coordinate, accuracies, altitude, speed,
// course, the ISO time and Unix time, its age at `now`, the fix mode (0 none,
// 2 2D, 3 3D), the floor when known, the source type.
TPDictionaryRef TPToolLocationObject(const TPClientLocation& record, double now);
// The same fix as a gpsd-style TPV object.
TPDictionaryRef TPToolGpsdObject(const TPClientLocation& record);
std::string TPToolLocationText(const TPClientLocation& record, double now);

// 0 (no fix), 2 (position only) or 3 (position and altitude).
int TPToolFixMode(const TPClientLocation& record);
// Seconds between the fix's timestamp and `now` (absolute times); never negative.
double TPToolFixAge(const TPClientLocation& record, double now);

// The tool's JSON text of a value (see above), without a newline.
std::string TPToolJsonText(const TPObjectRef& value);

// The absolute time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string TPToolTimeText(double absoluteTime);

// "%.6f" without the noise of ostream formatting.
std::string TPToolDegrees(double value);

// Address parts joined by ", ", each part once: a part equal to one already
// given is dropped, a part that merely appears inside another is kept
// ("Île-de-France" does not swallow "France").
std::string TPToolJoinParts(const std::vector<std::string>& parts);
