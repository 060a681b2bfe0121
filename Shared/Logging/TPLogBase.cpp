/*
 * Keeps a private copy of the settings and turns two things into dump() calls: the diagnostics
 * notification and changes of the dump flags. setSettings copies the store before locking, then
 * holds the recursive mutex through both edge checks and the subclass's applySettings(), so other
 * threads see the change as one step.
 */
#include "Shared/Logging/TPLogBase.h"

const char* const kTPLogDumpDiagnosticsNotification = "com.orvane.terraposd.DumpDiagnostics";

TPLogBase::TPLogBase(TPNotificationCenter* center)
    : settings_(std::make_shared<TPNameValuePair>()),
      center_(center ? center : &TPNotificationCenter::defaultCenter()) {
    dumpObserver_ =
        center_->addObserver(kTPLogDumpDiagnosticsNotification, nullptr, [this](const TPNotification&) { dump(); });
}

TPLogBase::~TPLogBase() { stopObservingDump(); }

void TPLogBase::stopObservingDump() {
    if (dumpObserver_ != 0) center_->removeObserver(dumpObserver_);
    dumpObserver_ = 0;
}

void TPLogBase::setSettings(const TPNameValuePair& settings) {
    // Copied key by key through the store's own getters: a store backed by
    // something else (a preferences domain) keeps nothing in its base
    // dictionary, which a plain copy would take.
    auto copy = std::make_shared<TPNameValuePair>();
    std::vector<std::string> keys;
    settings.getKeys(keys);
    for (const auto& key : keys) {
        TPObjectRef value;
        if (settings.get(key.c_str(), value)) copy->set(key.c_str(), value);
    }
    TPMutexLocker lock(mutex_);
    settings_ = std::move(copy);

    bool unload = false;
    if (!settings_->get("LogDumpOnUnload", unload)) unload = false;
    // Runs on true to false only, before applySettings(), so the dump still sees the old outputs.
    // The load edge below runs on false to true, after it.
    if (dumpOnUnload_ && !unload) dump();
    dumpOnUnload_ = unload;

    int value = 0;
    // A missing key leaves the earlier value in force.
    if (settings_->get("LogFileRotationSize", value)) rotationSize_ = value;
    if (settings_->get("LogFileStorageCount", value)) storageCount_ = value;

    applySettings();

    bool load = false;
    if (!settings_->get("LogDumpOnLoad", load)) load = false;
    if (load && !dumpOnLoad_) dump();
    dumpOnLoad_ = load;
}
