/*
 * Collects log messages through the log observer, which the constructor installs and the
 * destructor replaces with an empty one. The observer appends to entries_ under mutex_, and the
 * readers take the same lock, so messages may arrive from other threads during a check.
 */
#include "Testing/TPLogCapture.h"

TPLogCapture::TPLogCapture() {
    TPLogSetObserver([this](int category, TPLogLevelWord word, const std::string& message) {
        TPLockGuard lock(mutex_);
        entries_.push_back({category, word, message});
    });
}

TPLogCapture::~TPLogCapture() { TPLogSetObserver({}); }

// Returns a copy, which later messages and clear() do not affect.
std::vector<TPLogCapture::Entry> TPLogCapture::entries() const {
    TPLockGuard lock(mutex_);
    return entries_;
}

size_t TPLogCapture::count(const std::string& text) const {
    TPLockGuard lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += (e.message == text);
    return n;
}

bool TPLogCapture::any(TPLogLevelWord word) const {
    TPLockGuard lock(mutex_);
    for (const auto& e : entries_)
        if (e.word == word) return true;
    return false;
}

void TPLogCapture::clear() {
    TPLockGuard lock(mutex_);
    entries_.clear();
}
