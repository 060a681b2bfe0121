/*
 * Keeps named values in a preferences domain and answers lookups the domain cannot from an
 * in-memory defaults store. Value reads go through copyValueInternal, which asks the domain first;
 * writes end in setInternal, removeInternal or clearAllInternal, which check for a domain and the
 * read-only flag before changing anything. Array edits build a changed copy and write the whole
 * array back through setInternal. A write changes the domain object at once, and synchronize()
 * exchanges it with the file. When the domain or user is refused, store_ stays null and the object
 * works on its defaults alone.
 */
#include "Daemon/Utilities/TPPreferences.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Shared/Logging/TPLogSite.h"
#include "System/Preferences/TPPreferencesDomain.h"

namespace {

void logNotSupported() { TP_LOG_ERROR(kTPLogCategoryGeneric, "***not supported***"); }

void logDomainRefused(const std::string& domain, const std::string& reason) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "refusing preferences domain %s: %s", domain.c_str(), reason.c_str());
}

void logUnknownUser(const std::string& user) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "unknown preferences user %s", user.c_str());
}

void logNoDomain(const char* key, const std::string& domain) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "cannot change key %s: preferences domain %s is unavailable", key,
                 domain.c_str());
}

void logSynchronizeFailed(const std::string& domain, const std::string& reason) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not synchronize preferences %s: %s", domain.c_str(), reason.c_str());
}

}  // namespace

// An empty name tries HOME first and then the password entry of the real user id; a given name
// goes straight to its password entry and ignores HOME. An empty result means that no directory
// was found.
std::string TPPreferences::getHomeDirectory(const std::string& userName) {
    // The reentrant lookups place the strings that pw points to in this buffer, so pw_dir is valid
    // only while it lives; returning a std::string copies it out in time.
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (userName.empty()) {
        // A relative or empty HOME is passed over, because the result would then depend on the
        // working directory.
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
        // A return of 0 with a null result means the lookup worked but there is no such user, so
        // both are tested.
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
            return result->pw_dir;
        return {};
    }
    if (getpwnam_r(userName.c_str(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// Resolves the user, opens the domain, reads the host file for the daemon's domain and
// synchronizes last. No step throws on refusal: the reason is logged and store_ stays null, which
// the other methods check.
TPPreferences::TPPreferences(const std::string& domain, bool readOnly, const std::string& user)
    : domain_(domain), user_(user), readOnly_(readOnly) {
    TPPreferencesUser who = TPPreferencesUser::Current;
    bool userKnown = true;
    // Only the two constants and the empty string are understood. A real account name such as root
    // matches none of them and leaves the object without a domain.
    if (user == kTPPreferencesAnyUser)
        who = TPPreferencesUser::Any;
    else if (!user.empty() && user != kTPPreferencesCurrentUser)
        userKnown = false;

    if (!userKnown) {
        logUnknownUser(user);
    } else {
        std::string error;
        store_ = TPPreferencesDomain::get(domain, who, TPPreferencesHost::Current, &error);
        if (!store_) logDomainRefused(domain, error);
    }

    if (domain == kTPDaemonPreferencesDomain) {
        std::string uuid;
        // A missing host UUID is only logged; the domain still supplies a file path, so the load
        // below goes ahead.
        if (!TPPreferencesDomain::readHostUUID(TPPreferencesDomain::currentLocation().machineIdPath, uuid))
            TP_LOG_ERROR(kTPLogCategoryGeneric, "unable to get UUID ");
        // The per-host file is the domain's own file for this host.
        if (store_) {
            hostPrefsPath_ = store_->filePath();
            // Read once, before the synchronize below, so hostPrefs_ is a snapshot that later
            // writes and synchronizes do not update.
            hostPrefs_.loadFromFile(hostPrefsPath_.c_str());
        }
    }
    // The result is ignored because synchronize() logs a failure itself, and a refused domain has
    // been logged above.
    synchronize();
}

TPPreferences::~TPPreferences() = default;

bool TPPreferences::synchronize() {
    // Fails without a message, since the constructor has already logged why there is no domain.
    if (!store_) return false;
    std::string error;
    if (!store_->synchronize(&error)) {
        logSynchronizeFailed(domain_, error);
        return false;
    }
    return true;
}

void TPPreferences::logReadOnly(const TPStringRef& key) const {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Attempt to set key %s for read-only preferences %s/%s!",
                 key ? key->c_str() : "(null)", domain_.c_str(), user_.c_str());
}

// ---- Refused operations

bool TPPreferences::serialize(Data&) const {
    logNotSupported();
    return false;
}
bool TPPreferences::serializeBinary(Data&) const {
    logNotSupported();
    return false;
}
bool TPPreferences::deserialize(const Data&) {
    logNotSupported();
    return false;
}
bool TPPreferences::loadFromFile(const char*) {
    logNotSupported();
    return false;
}
bool TPPreferences::saveToFile(const char*) const {
    logNotSupported();
    return false;
}
bool TPPreferences::saveToBinaryFile(const char*) const {
    logNotSupported();
    return false;
}
void TPPreferences::merge(const TPPreferences&, bool) { logNotSupported(); }

bool TPPreferences::containsInternal(const TPStringRef& key) const {
    logNotSupported();
    TPObjectRef value;
    // Still answers after the message, and a key held only by the defaults counts as present.
    return copyValueInternal(key, value);
}

// ---- Rendering

void TPPreferences::print() const {
    std::vector<std::string> keys;
    if (store_) keys = store_->copyKeyList();
    if (keys.empty()) {
        // Returns before the defaults are printed, so they show up only when the domain has at
        // least one key.
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t<empty>\n");
        return;
    }
    for (const auto& key : keys) {
        TPObjectRef value;
        // A key whose value can no longer be found is skipped.
        if (copyValueInternal(TPString::createTrusted(key), value)) printKeyValue(key, value, nullptr);
    }
    if (!defaults_.empty()) defaults_.print();
}

bool TPPreferences::getKeys(std::vector<std::string>& out) const {
    out.clear();
    if (store_) out = store_->copyKeyList();
    std::vector<std::string> fallback;
    defaults_.getKeys(fallback);
    // Keeps the domain's order and appends only new names: a domain with "both" and defaults with
    // "fallback" and "both" give "both", "fallback".
    for (auto& key : fallback)
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    return true;
}

// ---- Primitives

long TPPreferences::sizeInternal() const { return store_ ? static_cast<long>(store_->copyKeyList().size()) : 0; }

long TPPreferences::countInternal(const TPStringRef& key) const {
    TPObjectRef value;
    // An empty array also gives 0, so a count of 0 does not prove that the key is absent.
    if (!copyValueInternal(key, value)) return 0;
    if (auto array = TPCast<TPArray>(value)) return static_cast<long>(array->count());
    return 1;
}

// Removes the domain's keys in one call, so changed() runs once however many there were and not at
// all when there were none. The defaults are left alone and show through afterwards.
void TPPreferences::clearAllInternal() {
    if (!store_) return;
    std::vector<std::string> keys = store_->copyKeyList();
    if (keys.empty()) return;
    if (readOnly_) {
        // Logs one message per key that would have been removed.
        for (const auto& key : keys) logReadOnly(TPString::createTrusted(key));
        return;
    }
    store_->removeKeys(keys);
    changed();
}

// Removes one element when the value is an array and the index is in range: index 1 of [1, 2, 3]
// writes back [1, 3]. A null key, a negative index, a single value or an index past the end goes
// to the base class.
void TPPreferences::clearInternal(const TPStringRef& key, int index) {
    TPObjectRef value;
    if (key && index >= 0 && copyValueInternal(key, value)) {
        auto array = TPCast<TPArray>(value);
        if (array && static_cast<size_t>(index) < array->count()) {
            // Edits a new array because the value found may be the defaults' own object, which
            // must not change.
            TPArrayRef shorter = TPArray::create(array->items());
            shorter->removeAt(static_cast<size_t>(index));
            // Goes through setInternal so that the read-only and domain checks apply. An array
            // that came from the defaults is now stored shortened in the domain and hides the
            // default.
            setInternal(key, shorter);
            return;
        }
    }
    // Single values and bad indexes behave as in any store.
    TPNameValuePair::clearInternal(key, index);
}

void TPPreferences::removeInternal(const TPStringRef& key) {
    if (!key) return;
    if (readOnly_) {
        logReadOnly(key);
        return;
    }
    if (!store_) {
        logNoDomain(key->c_str(), domain_);
        return;
    }
    // A null value deletes the key. If the defaults hold the same key, later reads return that
    // value.
    store_->setValue(key->str(), nullptr);
    changed();
}

// Returns nothing, so a refusal reaches the caller only through the log; the public setter can
// still report success.
void TPPreferences::setInternal(const TPStringRef& key, const TPObjectRef& value) {
    if (!key) return;
    if (readOnly_) {
        logReadOnly(key);
        return;
    }
    if (!store_) {
        logNoDomain(key->c_str(), domain_);
        return;
    }
    // The domain may reject a value; changed() is then skipped because nothing was altered.
    if (!store_->setValue(key->str(), value)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "value for key %s cannot be kept in preferences %s", key->c_str(),
                     domain_.c_str());
        return;
    }
    changed();
}

bool TPPreferences::copyValueInternal(const TPStringRef& key, TPObjectRef& out) const {
    if (!key) return false;
    if (store_) {
        if (TPObjectRef value = store_->copyValue(key->str())) {
            out = std::move(value);
            return true;
        }
    }
    // Reached for a missing domain as well as a missing key, which is why defaults still work
    // after a refusal.
    return defaults_.copyValueInternal(key, out);
}

void TPPreferences::insertInternal(const TPStringRef& key, const TPObjectRef& value) {
    TPObjectRef existing;
    if (key && value && copyValueInternal(key, existing)) {
        if (auto array = TPCast<TPArray>(existing)) {
            // The value read is a copy (or the defaults' own array): build the
            // longer array anew and write it back.
            TPArrayRef longer = TPArray::create(array->items());
            // An inserted array is spread out, not nested: adding [3, 4] to [1, 2] gives [1, 2, 3,
            // 4].
            if (auto items = TPCast<TPArray>(value))
                for (const auto& item : items->items()) longer->append(item);
            else
                longer->append(value);
            setInternal(key, longer);
            changed();
            return;
        }
    }
    // Handles null arguments, absent keys and existing single values.
    TPNameValuePair::insertInternal(key, value);
}
