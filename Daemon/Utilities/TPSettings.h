// TPSettings: a preferences store of the current user that writes every
// change through: each write is followed by a synchronize of the domain, so
// other processes see it as soon as the setter returns.
//
// TPDaemonSettings: the one process-wide settings object of the daemon's
// domain "com.orvane.terraposd", created on first use and never destroyed.
//
// Thread rule: a settings object is used by one thread at a time;
// TPDaemonSettings::instance() may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "Daemon/Utilities/TPPreferences.h"

class TPSettings : public TPPreferences {
public:
    // Synchronizes the domain (as every preferences store does on construction).
    TPSettings(const std::string& domain, bool readOnly);

    using TPPreferences::print;
    void print() const override;

    // The preferences store's write (refused on a read-only store), then a
    // synchronize in every case. Removals are written through the same way.
    void setInternal(const TPStringRef& key, const TPObjectRef& value) override;
    void removeInternal(const TPStringRef& key) override;
    void clearAllInternal() override;
};

class TPDaemonSettings : public TPSettings {
public:
    // The process-wide daemon settings; the first call creates them. Every
    // returned pointer shares the object without owning it. Any thread.
    static std::shared_ptr<TPDaemonSettings> instance();

private:
    TPDaemonSettings();
    std::shared_ptr<TPDaemonSettings> self_;  // no-op deleter: the object lives until the process ends
};
