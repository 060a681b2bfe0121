/*
 * Installs itself as the process-wide sink and keeps copies of the records under its own lock.
 */
#include "System/Log/TPSystemLogCapture.h"

TPSystemLogCapture::TPSystemLogCapture() {
    TPSystemLogSetCaptureSink([this](const TPSystemLogRecord& record) {
        TPLockGuard lock(mutex_);
        records_.push_back(record);
    });
}

// Removing the sink takes the lock it is called under, so no call is still using records_ when it
// is destroyed.
TPSystemLogCapture::~TPSystemLogCapture() { TPSystemLogSetCaptureSink({}); }

std::vector<TPSystemLogRecord> TPSystemLogCapture::records() const {
    TPLockGuard lock(mutex_);
    return records_;
}

size_t TPSystemLogCapture::count(const std::string& message) const {
    TPLockGuard lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_) n += (r.message == message);
    return n;
}

void TPSystemLogCapture::clear() {
    TPLockGuard lock(mutex_);
    records_.clear();
}
