// Preferences domains: named key-value stores of property-list values, one per
// (domain, user, host), kept in property-list files and shared between
// processes.
//
// Files. The current user's domains live in <user root>/<domain>.plist (any
// host) and <user root>/<domain>.<host UUID>.plist (this host). The user root
// is $TERRAPOS_PREFERENCES_DIR when set, else $XDG_CONFIG_HOME (or
// ~/.config) + "/terrapos/preferences". Domains of any user live under the
// any-user root ($TERRAPOS_PREFERENCES_DIR/AnyUser when that is set, else
// /etc/terrapos/preferences). The host UUID is this machine's
// /etc/machine-id written as an upper-case canonical UUID; when that cannot be
// read, the nil UUID stands in (kTPPreferencesUnknownHostUUID).
//
// Caching. One domain object exists per file in a process (get() hands out
// the same object); it keeps the values it last read plus the changes not yet
// written. copyValue() and copyKeyList() answer from that cache; setValue()
// and removeKeys() change only the cache until synchronize(), which, under an
// exclusive flock on "<file>.lock", reads the file again, applies the pending
// changes on top of it and, if there were any, replaces the file atomically
// (temporary file opened O_CREAT|O_EXCL|O_NOFOLLOW in the same directory,
// fsync, rename, fsync of the directory). So one process sees another's
// write after its own synchronize(), and concurrent writers of different keys
// lose nothing. A file that cannot be parsed is renamed to "<file>.corrupt"
// by the next synchronize() that has changes to write.
//
// Domain names never choose a path: names that are empty, longer than 200
// bytes, contain "/", "..", NUL or control characters, or start with "." are
// refused.
//
// Thread rule: every member may be called from any thread; each domain object
// serializes its callers with its own lock.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

inline constexpr const char* kTPPreferencesUnknownHostUUID = "00000000-0000-0000-0000-000000000000";

enum class TPPreferencesUser { Current, Any };
enum class TPPreferencesHost { Current, Any };

// Where the domain files are. The defaults come from the environment; tests
// install their own with TPPreferencesDomain::setLocationOverride.
struct TPPreferencesLocation {
    std::string userRoot;     // the current user's domains
    std::string anyUserRoot;  // domains of any user
    std::string machineIdPath = "/etc/machine-id";

    static TPPreferencesLocation fromEnvironment();
};

class TPPreferencesDomain {
public:
    // Files larger than this are not read (treated as unreadable).
    static constexpr size_t kMaxFileBytes = 16u << 20;

    // The shared domain object for (name, user, host), or null with
    // `errorOut` set when the name is refused or the user has no preferences
    // directory. Any thread.
    static std::shared_ptr<TPPreferencesDomain> get(std::string_view name, TPPreferencesUser user,
                                                    TPPreferencesHost host, std::string* errorOut = nullptr);

    // Replaces (or, with null, removes) the location used by later get()
    // calls. Objects already handed out keep their files. For tests.
    static void setLocationOverride(const TPPreferencesLocation* location);
    static TPPreferencesLocation currentLocation();

    // Whether `name` may name a domain; `errorOut` says why not.
    static bool isValidDomainName(std::string_view name, std::string* errorOut = nullptr);

    // This host's UUID in upper-case canonical text, from the machine-id file
    // (32 hexadecimal digits). False with `errorOut` set when the file cannot
    // be read or does not hold one.
    static bool readHostUUID(const std::string& machineIdPath, std::string& out, std::string* errorOut = nullptr);

    // Parses preferences-file bytes (XML or binary property list whose top
    // level is a dictionary). False with `errorOut` set otherwise. The reader
    // behind synchronize(); exposed for the fuzz target.
    static bool parseFileContents(const uint8_t* bytes, size_t length, TPDictionaryRef& out,
                                  std::string* errorOut = nullptr);

    // True for values a preferences file can hold: booleans, numbers,
    // strings, data, dates, and arrays and dictionaries of them.
    static bool isPropertyListValue(const TPObjectRef& value);

    ~TPPreferencesDomain();
    TPPreferencesDomain(const TPPreferencesDomain&) = delete;
    TPPreferencesDomain& operator=(const TPPreferencesDomain&) = delete;

    const std::string& name() const { return name_; }
    const std::string& filePath() const { return path_; }

    // A copy of the value (containers copied deeply, so that changing it does
    // not change the domain), or null when absent.
    TPObjectRef copyValue(std::string_view key) const;
    // Sets the value; null removes the key. False (nothing changes) for a
    // value that is not a property-list value.
    bool setValue(std::string_view key, const TPObjectRef& value);
    // Every key with a value, in the file's order followed by new keys.
    std::vector<std::string> copyKeyList() const;
    void removeKeys(const std::vector<std::string>& keys);

    // Writes the pending changes and reads other processes' changes. False
    // with `errorOut` set when the file cannot be read or written; pending
    // changes then stay pending.
    bool synchronize(std::string* errorOut = nullptr);

private:
    struct Token {};

public:
    TPPreferencesDomain(Token, std::string name, std::string directory, std::string path);

private:
    // Reads the file into `out` (an absent or empty file is an empty
    // dictionary). `unparsable` tells a file that was read but is not a
    // preferences file from one that could not be read.
    bool readFile(TPDictionaryRef& out, bool& unparsable, std::string* errorOut) TP_REQUIRES(mutex_);
    bool writeFile(const TPDictionaryRef& contents, std::string* errorOut) TP_REQUIRES(mutex_);
    TPDictionaryRef mergedView() const TP_REQUIRES(mutex_);

    // Constant after construction.
    const std::string name_;
    const std::string directory_;
    const std::string path_;

    mutable TPStdMutex mutex_;
    // The file's contents as last read.
    TPDictionaryRef stored_ TP_GUARDED_BY(mutex_);
    // Changes not yet written: key -> new value, or null for a removal, in
    // the order they were made.
    std::vector<std::pair<std::string, TPObjectRef>> pending_ TP_GUARDED_BY(mutex_);
};
