// Test helper: records every system-log record while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/Log/TPSystemLog.h"

class TPSystemLogCapture {
public:
    TPSystemLogCapture();
    ~TPSystemLogCapture();
    TPSystemLogCapture(const TPSystemLogCapture&) = delete;
    TPSystemLogCapture& operator=(const TPSystemLogCapture&) = delete;

    std::vector<TPSystemLogRecord> records() const;
    // Records whose message equals `message` exactly.
    size_t count(const std::string& message) const;
    void clear();

private:
    mutable TPStdMutex mutex_;
    std::vector<TPSystemLogRecord> records_ TP_GUARDED_BY(mutex_);
};
