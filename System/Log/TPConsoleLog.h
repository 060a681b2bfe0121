// The console log: one line per call through syslog(3) at a given priority.
// Tests replace the writer to see the lines instead of reading syslog.
//
// Thread rule: any thread.
#pragma once

#include <functional>

// Writes `text` at syslog `priority` (LOG_ERR, LOG_NOTICE, ...), as "%s".
void TPConsoleLogWrite(int priority, const char* text);

// Replaces the writer (an empty function restores syslog). The writer is
// called under a lock and must not replace the writer itself.
using TPConsoleLogWriter = std::function<void(int priority, const char* text)>;
void TPConsoleLogSetWriter(TPConsoleLogWriter writer);
