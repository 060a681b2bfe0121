// TPLogBase: what every file logger shares: its own copy of the settings
// store, the rotation parameters, the file names and the recursive mutex that
// guards all of it. It observes the in-process notification
// "com.orvane.terraposd.DumpDiagnostics" and answers it with dump().
//
// Thread rule: every member may be called from any thread; all state below is
// guarded by `mutex_`, which the same thread may re-enter (writing a line can
// rotate, which reopens the file and writes its header).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Shared/Foundation/TPMutex.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Notification/TPNotificationCenter.h"

// The name of the notification that triggers the diagnostics dump.
extern const char* const kTPLogDumpDiagnosticsNotification;

class TPLogBase {
public:
    virtual ~TPLogBase();
    // Moves the current logs into the crash-report directories.
    virtual void dump() = 0;
    // Reads the settings into the outputs. REQUIRES: called through setSettings
    // or with `mutex_` held by the caller's thread (it takes it itself).
    virtual void applySettings() = 0;

    // Replaces the logger's settings by a copy of `settings` and applies them:
    // the dump-on-unload edge, the rotation parameters, applySettings(), the
    // dump-on-load edge. Any thread.
    void setSettings(const TPNameValuePair& settings);

    TPLogBase(const TPLogBase&) = delete;
    TPLogBase& operator=(const TPLogBase&) = delete;

protected:
    // Observes the dump notification on `center` (the default center when null).
    explicit TPLogBase(TPNotificationCenter* center);
    // Removes the dump observer; a subclass calls it first in its destructor
    // so that no dump runs on a half-destroyed logger. Any thread.
    void stopObservingDump();

    BasicMutex mutex_{"TPLogBase", true};
    bool dumpOnLoad_ TP_GUARDED_BY(mutex_) = false;
    bool dumpOnUnload_ TP_GUARDED_BY(mutex_) = false;
    int32_t rotationSize_ TP_GUARDED_BY(mutex_) = 0;   // 0: no rotation
    int32_t storageCount_ TP_GUARDED_BY(mutex_) = -1;  // -1: keep every archive
    std::shared_ptr<TPNameValuePair> settings_ TP_GUARDED_BY(mutex_);
    std::string logDirectory_ TP_GUARDED_BY(mutex_);
    std::string logPrefix_ TP_GUARDED_BY(mutex_);
    std::string logSuffix_ TP_GUARDED_BY(mutex_) = ".log";
    std::string currentPath_ TP_GUARDED_BY(mutex_);

private:
    // Constant after construction.
    TPNotificationCenter* const center_;
    TPNotificationCenter::Token dumpObserver_ = 0;
};
