// TPPreferences: a name-value store whose values live in one preferences
// domain (for one user, on the current host) instead of an in-memory
// dictionary. Only the store's primitives are replaced, so every typed getter
// and setter of TPNameValuePair reads and writes the domain. Lookups that the
// domain cannot answer fall back to an in-memory defaults store. File and
// serialization operations are refused ("***not supported***").
//
// Writes change the domain in this process at once and reach the file, and
// other processes, on the next synchronize() (TPSettings synchronizes after
// every write).
//
// getKeys lists the domain's keys, then the defaults' not among them, so a
// copy made key by key through the getters sees every value. Operations that
// TPNameValuePair implements directly on its own dictionary (print(std::string&),
// printCSV, merge of a TPNameValuePair, getDictionary) see that dictionary,
// which stays empty here. contains() has
// no sound answer on this store: use count() or a getter.
//
// Thread rule: not thread-safe; one thread at a time. The domain itself is
// shared with other objects and processes safely.
#pragma once

#include <memory>
#include <string>

#include "Shared/Foundation/TPNameValuePair.h"

class TPPreferencesDomain;

// The user arguments the stores understand.
inline constexpr const char* kTPPreferencesCurrentUser = "kTPPreferencesCurrentUser";
inline constexpr const char* kTPPreferencesAnyUser = "kTPPreferencesAnyUser";
// The daemon's own domain; its per-host file is also read into the host store.
inline constexpr const char* kTPDaemonPreferencesDomain = "com.orvane.terraposd";

class TPPreferences : public TPNameValuePair {
public:
    // A plain in-memory store (behaves exactly like TPNameValuePair).
    class OtherPrefs : public TPNameValuePair {
    public:
        using TPNameValuePair::TPNameValuePair;
    };

    // `user` is kTPPreferencesCurrentUser (or empty) or kTPPreferencesAnyUser.
    // A refused domain name or user is logged; the store then has no domain:
    // reads see only the defaults and writes are dropped with a message.
    // Synchronizes the domain.
    TPPreferences(const std::string& domain, bool readOnly, const std::string& user);
    ~TPPreferences() override;
    TPPreferences(const TPPreferences&) = delete;
    TPPreferences& operator=(const TPPreferences&) = delete;

    // Writes pending changes and picks up other processes' changes.
    bool synchronize();

    // The home directory of `userName` (empty: the current user), or empty
    // when it cannot be found.
    static std::string getHomeDirectory(const std::string& userName);

    const std::string& hostPrefsPath() const { return hostPrefsPath_; }
    const std::string& domainName() const { return domain_; }
    const std::string& userName() const { return user_; }
    bool isReadOnly() const { return readOnly_; }
    // Consulted by lookups the domain cannot answer.
    OtherPrefs& defaults() { return defaults_; }
    const OtherPrefs& defaults() const { return defaults_; }
    // The per-host file of the daemon's domain, as read at construction.
    const OtherPrefs& hostPrefs() const { return hostPrefs_; }

    // ---- Refused: log "***not supported***" and return false ----
    bool serialize(Data& out) const override;
    bool serializeBinary(Data& out) const override;
    bool deserialize(const Data& data) override;
    bool loadFromFile(const char* path) override;
    bool saveToFile(const char* path) const override;
    bool saveToBinaryFile(const char* path) const override;

    using TPNameValuePair::print;
    // Logs every key of the domain, then the defaults; "\t<empty>\n" when the
    // domain has no keys.
    void print() const override;

    bool getKeys(std::vector<std::string>& out) const override;

    // ---- Primitives over the domain ----
    long sizeInternal() const override;
    // 0 (not -1) when neither the domain nor the defaults hold the key.
    long countInternal(const TPStringRef& key) const override;
    void clearAllInternal() override;
    // Removing one element of an array writes the shortened array back.
    void clearInternal(const TPStringRef& key, int index) override;
    void removeInternal(const TPStringRef& key) override;
    void setInternal(const TPStringRef& key, const TPObjectRef& value) override;
    bool copyValueInternal(const TPStringRef& key, TPObjectRef& out) const override;
    // Logs "***not supported***"; the answer must not be relied on.
    bool containsInternal(const TPStringRef& key) const override;
    // Appending to an array writes the longer array back.
    void insertInternal(const TPStringRef& key, const TPObjectRef& value) override;

    using TPNameValuePair::merge;
    // Logs "***not supported***" and does nothing.
    virtual void merge(const TPPreferences& other, bool overwrite);

private:
    void logReadOnly(const TPStringRef& key) const;

    // Constant after construction.
    std::string hostPrefsPath_;
    const std::string domain_;
    const std::string user_;
    const bool readOnly_;
    std::shared_ptr<TPPreferencesDomain> store_;  // null when the domain was refused

    OtherPrefs defaults_;
    OtherPrefs hostPrefs_;
    OtherPrefs otherPrefs_;  // kept for layout; stays empty
};
