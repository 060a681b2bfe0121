// Private values stay out of the system log: a conversion annotated
// "%{private}" is written there as "<private>", the way structured system logs
// treat such values. Developers who need the values set
// TERRAPOS_LOG_PRIVATE=1 in the environment of the process.
//
// Thread rule: pure functions (the setting is read once), any thread.
#pragma once

#include <cstdarg>
#include <string>

// Whether `format` has at least one "%{private...}" conversion.
bool TPLogFormatHasPrivate(const char* format);

// Whether private values are redacted in this process.
bool TPLogRedactsPrivateValues();

// Formats an annotated format (annotations as sites write them, "%@" and
// "%.*P" included) with private values replaced by "<private>". False when
// the format uses a conversion that cannot be formatted safely ("%n", an
// unknown conversion, or an annotation without its closing brace); the
// message is then dropped.
bool TPLogFormatRedactedV(const char* format, va_list args, std::string& out);
