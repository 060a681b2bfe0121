/*
 * Layers write-through on the preferences store: each of the three overrides lets the base class
 * make its change and then synchronizes, and the daemon's single shared instance inherits that
 * behaviour.
 */
#include "Daemon/Utilities/TPSettings.h"

#include <mutex>

TPSettings::TPSettings(const std::string& domain, bool readOnly)
    : TPPreferences(domain, readOnly, kTPPreferencesCurrentUser) {}

void TPSettings::print() const { TPPreferences::print(); }

void TPSettings::setInternal(const TPStringRef& key, const TPObjectRef& value) {
    TPPreferences::setInternal(key, value);
    synchronize();
}

void TPSettings::removeInternal(const TPStringRef& key) {
    TPPreferences::removeInternal(key);
    synchronize();
}

void TPSettings::clearAllInternal() {
    TPPreferences::clearAllInternal();
    synchronize();
}

TPDaemonSettings::TPDaemonSettings() : TPSettings(kTPDaemonPreferencesDomain, false) {}

std::shared_ptr<TPDaemonSettings> TPDaemonSettings::instance() {
    static std::once_flag once;
    static TPDaemonSettings* shared = nullptr;
    // Concurrent first callers wait here until self_ is set, so the return below reads a finished
    // pointer.
    std::call_once(once, [] {
        shared = new TPDaemonSettings();  // lives for the process
        shared->self_ = std::shared_ptr<TPDaemonSettings>(shared, [](TPDaemonSettings*) {});
    });
    return shared->self_;
}
