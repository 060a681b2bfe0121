// Records every log site's message while alive, for asserting exact texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"

class TPLogCapture {
public:
    struct Entry {
        int category;
        TPLogLevelWord word;
        std::string message;
    };

    TPLogCapture();
    ~TPLogCapture();
    TPLogCapture(const TPLogCapture&) = delete;
    TPLogCapture& operator=(const TPLogCapture&) = delete;

    std::vector<Entry> entries() const;
    // Messages exactly equal to `text` (any category and word).
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    // True when any message at level word `word` was logged.
    bool any(TPLogLevelWord word) const;
    void clear();

private:
    mutable TPStdMutex mutex_;
    std::vector<Entry> entries_ TP_GUARDED_BY(mutex_);
};
