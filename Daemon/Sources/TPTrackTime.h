// Recorded times as absolute time: UTC civil fields and ISO 8601 text, for
// the track readers of the daemon and the tool.
//
// Thread rule: pure functions, any thread.
#pragma once

#include <string_view>

// Parses an ISO 8601 / XML Schema dateTime ("2024-05-01T10:00:00Z",
// fractional seconds, "+02:00" offsets; no zone is UTC) to absolute time.
// Surrounding white space is ignored. Also takes "," before the fraction and
// "+0200" offsets unless `schemaFormOnly`.
bool TPTrackParseISO8601(std::string_view text, double& absoluteTime, bool schemaFormOnly = false);

// Absolute time of a UTC civil date and time; false for impossible fields.
bool TPTrackAbsoluteTime(int year, int month, int day, int hour, int minute, double second, double& out);
