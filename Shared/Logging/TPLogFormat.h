// Format rewriting for sites written with system-log annotations
// ("%{public}s", "%{private}d", "%@", "%.*P"). Two forms:
//  - the shim for the legacy logger keeps the annotation visible as text:
//    "%{public}s" becomes "{public}%s";
//  - the system-log form drops the annotation: "%{public}s" becomes "%s".
// Both map "%@" to "%p" (objects print as pointers) and "%.*P" to "%d%p"
// (length and pointer), so that no annotated format ever reaches vsnprintf.
// An "%{" without a closing brace is a broken site: both forms keep it as the
// literal text "%{" (written "%%{") and leave the rest of the format as it is.
//
// Thread rule: pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>

// The shim copies at most this many characters of the format.
inline constexpr size_t kTPLogShimMaxFormat = 511;
// Buffer for the shimmed format: the cut format, the escape of a broken
// "%{" and the terminator.
inline constexpr size_t kTPLogShimBufferSize = kTPLogShimMaxFormat + 2;

// Copies `format` (cut at 511 characters) into `out` and rewrites it in
// place. Returns false when an annotation has no closing brace; `out` is then
// rewritten up to that point and escaped there as described above.
bool TPLogShimFormat(const char* format, char (&out)[kTPLogShimBufferSize]);

// The system-log form of `format`. Returns `format` itself when nothing needs
// rewriting, else `storage` filled with the rewritten text.
const char* TPLogSystemFormat(const char* format, std::string& storage);

// Whether `format` contains a "%{" annotation.
bool TPLogFormatHasAnnotation(const char* format);
