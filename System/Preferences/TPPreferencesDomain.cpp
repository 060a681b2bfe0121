/*
 * Keeps key-value preferences in XML property-list files and merges local edits with what other
 * processes have written. A domain is obtained by name, user and host; that triple is turned into
 * a file path, and a registry keyed by path hands out one shared live object per path. Edits
 * collect in a pending list and lookups lay that list over the last dictionary read. Nothing is
 * read from or written to the preferences file until synchronize runs, which takes a file lock,
 * rereads the file, applies the pending edits and replaces the file. Two mutexes are involved: a
 * global one for the registry and the location override, and one per domain for its stored and
 * pending values.
 */
#include "System/Preferences/TPPreferencesDomain.h"

#include "System/File/TPAtomicFile.h"
#include "System/File/TPReadFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/Log/TPSystemLog.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {

// Counts bytes of the bare name. With a 36-character host UUID the longest file name is 200 + 1 +
// 36 + 6 (".plist") = 243 bytes, and ".corrupt" brings it to 251, under the usual limit of 255 for
// one path component.
constexpr size_t kMaxDomainNameBytes = 200;
// Shared by the parser limit and isPlistValue, so file contents and values set by callers meet the
// same bound.
constexpr size_t kMaxNesting = 256;

void setError(std::string* errorOut, std::string text) {
    if (errorOut) *errorOut = std::move(text);
}

std::string errnoText(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string homeDirectory() {
    // A relative HOME is ignored, because the result becomes the start of a path that get requires
    // to be absolute.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // pw_dir points into buffer, so it has to be copied into the returned string before the buffer
    // goes away. If the lookup fails the result is empty, which fromEnvironment takes as having no
    // user root.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// Guards both registry() and locationOverride(); callers hold it while using either reference. It
// is not recursive, so a function that holds it must not call currentLocation or drop the last
// reference to a domain, whose destructor locks it again.
std::mutex gRegistryMutex;
// Holds weak references, so the registry does not keep a domain alive. The map is not destroyed at
// exit because a domain destroyed that late still looks itself up here.
std::map<std::string, std::weak_ptr<TPPreferencesDomain>>& registry() {
    static auto* map = new std::map<std::string, std::weak_ptr<TPPreferencesDomain>>();  // lives for the process
    return *map;
}
std::unique_ptr<TPPreferencesLocation>& locationOverride() {
    static auto* location = new std::unique_ptr<TPPreferencesLocation>();  // lives for the process
    return *location;
}

// Creates every missing directory of `directory` (absolute) with mode 0700.
bool createDirectories(const std::string& directory, std::string* errorOut) {
    std::string prefix;
    size_t pos = 0;
    // Each pass extends the prefix to the next slash: "/a/b" gives "/a", then "/a/b". EEXIST
    // counts as success, so existing directories keep their mode and another process may create
    // one at the same moment.
    while (pos < directory.size()) {
        size_t next = directory.find('/', pos + 1);
        if (next == std::string::npos) next = directory.size();
        prefix = directory.substr(0, next);
        pos = next;
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(errorOut, errnoText("could not create directory", prefix, errno));
            return false;
        }
    }
    // mkdir also reports EEXIST when the name belongs to a regular file, so the final path is
    // checked to be a directory.
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        setError(errorOut, errnoText("not a directory:", directory, errno ? errno : ENOTDIR));
        return false;
    }
    return true;
}

// An open descriptor closed on every path out of a scope.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Recursive check in which the outermost value has depth 0 and depth 256 is the last one accepted.
// Null is refused at every level, including inside containers. Shared children are visited once
// per reference, which is why setValue bounds the tree size before calling this.
bool isPlistValue(const TPObjectRef& value, size_t depth) {
    if (!value || depth > kMaxNesting) return false;
    switch (value->typeID()) {
        case TPBoolean::kTypeID:
        case TPNumber::kTypeID:
        case TPString::kTypeID:
        case TPData::kTypeID:
        case TPDate::kTypeID: return true;
        case TPArray::kTypeID:
            for (const auto& item : TPCast<TPArray>(value)->items())
                if (!isPlistValue(item, depth + 1)) return false;
            return true;
        case TPDictionary::kTypeID:
            for (const auto& entry : TPCast<TPDictionary>(value)->entries())
                if (!isPlistValue(entry.second, depth + 1)) return false;
            return true;
        default: return false;
    }
}

// Containers are copied so that a caller and the domain do not share a mutable array or
// dictionary; other values are passed on as the same object.
TPObjectRef deepCopyValue(const TPObjectRef& value) {
    if (auto array = TPCast<TPArray>(value)) return array->deepCopy();
    if (auto dict = TPCast<TPDictionary>(value)) return dict->deepCopy();
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Location

TPPreferencesLocation TPPreferencesLocation::fromEnvironment() {
    TPPreferencesLocation location;
    // An absolute override takes precedence over the XDG and home lookups and moves both roots:
    // "/tmp/p" gives "/tmp/p" for the current user and "/tmp/p/AnyUser" for any user.
    if (const char* dir = std::getenv("TERRAPOS_PREFERENCES_DIR"); dir && dir[0] == '/') {
        location.userRoot = dir;
        location.anyUserRoot = std::string(dir) + "/AnyUser";
        return location;
    }
    // Relative XDG paths are invalid and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        location.userRoot = std::string(config) + "/terrapos/preferences";
    } else {
        std::string home = homeDirectory();
        if (!home.empty()) location.userRoot = home + "/.config/terrapos/preferences";
    }
    location.anyUserRoot = "/etc/terrapos/preferences";
    return location;
}

// Copies the location, so the caller's object need not outlive the call; null returns to the
// environment lookup. Domains that already exist keep the path they were built with.
void TPPreferencesDomain::setLocationOverride(const TPPreferencesLocation* location) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    locationOverride() = location ? std::make_unique<TPPreferencesLocation>(*location) : nullptr;
}

TPPreferencesLocation TPPreferencesDomain::currentLocation() {
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        if (locationOverride()) return *locationOverride();
    }
    return TPPreferencesLocation::fromEnvironment();
}

// ---------------------------------------------------------------------------
// Names and the host UUID

bool TPPreferencesDomain::isValidDomainName(std::string_view name, std::string* errorOut) {
    if (name.empty()) {
        setError(errorOut, "empty domain name");
        return false;
    }
    if (name.size() > kMaxDomainNameBytes) {
        setError(errorOut, "domain name longer than 200 bytes");
        return false;
    }
    if (name.front() == '.') {
        setError(errorOut, "domain name starts with '.'");
        return false;
    }
    if (name.find("..") != std::string_view::npos) {
        setError(errorOut, "domain name contains \"..\"");
        return false;
    }
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/') {
            setError(errorOut, "domain name contains '/'");
            return false;
        }
        if (u < 0x20 || u == 0x7f) {
            setError(errorOut, "domain name contains a NUL or control character");
            return false;
        }
    }
    if (!TPIsValidUTF8(name)) {
        setError(errorOut, "domain name is not UTF-8");
        return false;
    }
    return true;
}

// Turns a machine id of 32 hex digits into an uppercase UUID string. Trailing newlines and spaces
// are dropped before the length check, and out is changed only on success.
bool TPPreferencesDomain::readHostUUID(const std::string& machineIdPath, std::string& out, std::string* errorOut) {
    int fd = ::open(machineIdPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        setError(errorOut, errnoText("could not open", machineIdPath, errno));
        return false;
    }
    char buffer[64];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        setError(errorOut, errnoText("could not read", machineIdPath, err));
        return false;
    }
    std::string_view text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.size() != 32) {
        setError(errorOut, "no machine id in " + machineIdPath);
        return false;
    }
    std::string uuid;
    for (size_t i = 0; i < 32; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            setError(errorOut, "no machine id in " + machineIdPath);
            return false;
        }
        // Dashes go in before digits 8, 12, 16 and 20, giving groups of 8-4-4-4-12:
        // "0123456789abcdef0123456789abcdef" becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
        uuid.push_back(c);
    }
    out = std::move(uuid);
    return true;
}

// ---------------------------------------------------------------------------
// Values

bool TPPreferencesDomain::isPropertyListValue(const TPObjectRef& value) { return isPlistValue(value, 0); }

// Parses and validates in one go, and assigns out only when the top level is a dictionary made up
// entirely of property-list values.
bool TPPreferencesDomain::parseFileContents(const uint8_t* bytes, size_t length, TPDictionaryRef& out,
                                            std::string* errorOut) {
    if (length > kMaxFileBytes) {
        setError(errorOut, "preferences file too large");
        return false;
    }
    TPPropertyListLimits limits;
    limits.maxInputBytes = kMaxFileBytes;
    limits.maxDepth = kMaxNesting;
    std::string error;
    TPObjectRef plist = TPPropertyListCreateWithData(bytes, length, nullptr, &error, limits);
    if (!plist) {
        setError(errorOut, error.empty() ? "unreadable property list" : error);
        return false;
    }
    auto dict = TPCast<TPDictionary>(plist);
    if (!dict) {
        setError(errorOut, "top level of the preferences file is not a dictionary");
        return false;
    }
    // A file can hold nothing but property-list values; anything else (an
    // archive UID from a binary list, say) makes the file unusable.
    if (!isPlistValue(dict, 0)) {
        setError(errorOut, "preferences file holds a value that is not a property-list value");
        return false;
    }
    out = std::move(dict);
    return true;
}

// ---------------------------------------------------------------------------
// Domain objects

std::shared_ptr<TPPreferencesDomain> TPPreferencesDomain::get(std::string_view name, TPPreferencesUser user,
                                                              TPPreferencesHost host, std::string* errorOut) {
    if (!isValidDomainName(name, errorOut)) return nullptr;
    // Called before the registry lock is taken below, since currentLocation locks the same mutex.
    TPPreferencesLocation location = currentLocation();
    const std::string& root = user == TPPreferencesUser::Current ? location.userRoot : location.anyUserRoot;
    if (root.empty() || root.front() != '/') {
        setError(errorOut, "no preferences directory for this user");
        return nullptr;
    }
    // Trailing slashes are removed so that "/x/" and "/x" lead to the same registry key, and so to
    // the same object.
    std::string directory = root;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::string file(name);
    if (host == TPPreferencesHost::Current) {
        std::string uuid;
        // A missing or malformed machine id is not an error here: the domain falls back to a fixed
        // UUID, and the reason is not reported.
        if (!readHostUUID(location.machineIdPath, uuid)) uuid = kTPPreferencesUnknownHostUUID;
        file += "." + uuid;
    }
    std::string path = directory + "/" + file + ".plist";

    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto& map = registry();
    // Callers asking for the same path share one object, and with it the pending edits. An expired
    // entry fails lock() and is overwritten with the new domain below.
    if (auto it = map.find(path); it != map.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto domain = std::make_shared<TPPreferencesDomain>(Token{}, std::string(name), directory, path);
    map[path] = domain;
    return domain;
}

// stored_ starts as an empty dictionary rather than null, because lookups dereference it without a
// check. The file is not read here, so values on disk appear only after synchronize.
TPPreferencesDomain::TPPreferencesDomain(Token, std::string name, std::string directory, std::string path)
    : name_(std::move(name)), directory_(std::move(directory)), path_(std::move(path)),
      stored_(TPDictionary::create()) {}

// Pending edits are not written here; they are lost unless synchronize ran first.
TPPreferencesDomain::~TPPreferencesDomain() {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto& map = registry();
    // Between the last reference going away and this lock being taken, another thread may have
    // called get and stored a new domain under the same path. That entry is not expired and must
    // stay, so only an expired one is erased.
    if (auto it = map.find(path_); it != map.end() && it->second.expired()) map.erase(it);
}

// Takes no lock itself; the caller must hold mutex_. Edits are applied to a copy, so stored_ keeps
// matching what was last read or written. A null pending value stands for removal.
TPDictionaryRef TPPreferencesDomain::mergedView() const {
    TPDictionaryRef view = stored_->mutableCopy();
    for (const auto& [key, value] : pending_) {
        if (value)
            view->set(key, value);
        else
            view->remove(key);
    }
    return view;
}

TPObjectRef TPPreferencesDomain::copyValue(std::string_view key) const {
    TPLockGuard lock(mutex_);
    // setValue keeps at most one edit per key, so the first match settles the answer. A pending
    // removal gives null even while stored_ still holds the key.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
        if (it->first == key) return deepCopyValue(it->second);
    return deepCopyValue(stored_->get(key));
}

// Records an edit in memory, with null meaning removal of the key. False means the value was
// refused and any earlier edit for the key is left alone.
bool TPPreferencesDomain::setValue(std::string_view key, const TPObjectRef& value) {
    // Measured first: the type check below walks the value as a tree.
    std::string why;
    if (value && !TPValueTreeMeasure(value, TPValueTreeLimits{}, nullptr, &why)) {
        static const TPSystemLog* log = new TPSystemLog("com.orvane.Terrapos", "Preferences");
        log->write(TPSystemLogType::Error,
                   ("preferences: refusing the value for " + std::string(key) + ": " + why).c_str());
        return false;
    }
    if (value && !isPropertyListValue(value)) return false;
    // Copied before locking, so a large value does not hold up other threads, and later changes to
    // the caller's container do not reach the pending edit.
    TPObjectRef copy = deepCopyValue(value);
    TPLockGuard lock(mutex_);
    // Drops the earlier edit for this key, so the list stays at one entry per key and the latest
    // call wins.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first == key) {
            pending_.erase(it);
            break;
        }
    }
    pending_.emplace_back(std::string(key), std::move(copy));
    return true;
}

std::vector<std::string> TPPreferencesDomain::copyKeyList() const {
    TPLockGuard lock(mutex_);
    std::vector<std::string> keys;
    TPDictionaryRef view = mergedView();
    keys.reserve(view->count());
    for (const auto& entry : view->entries()) keys.push_back(entry.first);
    return keys;
}

// Each removal locks separately, so another thread can see some of the keys gone and others still
// present.
void TPPreferencesDomain::removeKeys(const std::vector<std::string>& keys) {
    for (const auto& key : keys) setValue(key, nullptr);
}

// Fills out with the file's dictionary, or an empty one if the file is missing or has no bytes.
// unparsable is set only when the bytes were read but rejected by the parser; synchronize relies
// on this to tell bad contents from an open or read failure.
bool TPPreferencesDomain::readFile(TPDictionaryRef& out, bool& unparsable, std::string* errorOut) {
    unparsable = false;
    FdCloser file;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and that
    // counts as an ordinary error, not as a missing file.
    file.fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        if (errno == ENOENT) {
            out = TPDictionary::create();
            return true;
        }
        setError(errorOut, errnoText("could not open", path_, errno));
        return false;
    }
    std::vector<uint8_t> bytes;
    int errnum = 0;
    switch (TPReadRegularFileDescriptor(file.fd, kMaxFileBytes, bytes, &errnum)) {
        case TPReadFileError::None: break;
        case TPReadFileError::Directory:
        case TPReadFileError::NotRegular:
            setError(errorOut, "not a regular file: " + path_);
            return false;
        case TPReadFileError::TooLarge:
            setError(errorOut, "preferences file too large: " + path_);
            return false;
        case TPReadFileError::Open:
        case TPReadFileError::Read:
            setError(errorOut, errnoText("could not read", path_, errnum));
            return false;
    }
    // An empty file (left by a crash of an older writer, or created by hand)
    // holds no preferences.
    if (bytes.empty()) {
        out = TPDictionary::create();
        return true;
    }
    std::string error;
    if (!parseFileContents(bytes.data(), bytes.size(), out, &error)) {
        unparsable = true;
        setError(errorOut, path_ + ": " + error);
        return false;
    }
    return true;
}

bool TPPreferencesDomain::writeFile(const TPDictionaryRef& contents, std::string* errorOut) {
    std::vector<uint8_t> data;
    std::string error;
    if (!TPPropertyListCreateData(contents, TPPropertyListFormat::XML, data, &error)) {
        setError(errorOut, "could not serialize " + path_ + ": " + error);
        return false;
    }
    if (!TPAtomicFileWrite(path_, data.data(), data.size(), 0600)) {
        setError(errorOut, errnoText("could not write", path_, errno));
        return false;
    }
    return true;
}

// With pending edits this is a read-merge-write under an exclusive lock; without them it only
// refreshes stored_. On failure pending_ is left as it was, so a later call can try again. mutex_
// is held throughout, including while waiting for the file lock, so other calls on this domain
// block meanwhile.
bool TPPreferencesDomain::synchronize(std::string* errorOut) {
    TPLockGuard lock(mutex_);
    const bool writing = !pending_.empty();
    struct stat st;
    // Nothing to write and nothing written yet: no directory or lock file is created.
    if (!writing && ::stat(directory_.c_str(), &st) != 0 && errno == ENOENT) {
        stored_ = TPDictionary::create();
        return true;
    }
    if (writing && !createDirectories(directory_, errorOut)) return false;

    // The lock file serializes the read-merge-write of every process using
    // this domain; readers take it shared so that they never see a writer's
    // half-finished sequence (the rename itself is atomic anyway).
    FdCloser lockFile;
    // The lock sits on a separate file because writing replaces the preferences file by rename,
    // and a lock on the old file would not hold back a process that opens the new one. It lasts
    // until lockFile closes on return, which covers both the read and the write.
    std::string lockPath = path_ + ".lock";
    lockFile.fd = ::open(lockPath.c_str(), (writing ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFile.fd < 0 && !writing && errno == ENOENT) {
        // Never written by anyone using locks: read without one.
    } else if (lockFile.fd < 0) {
        setError(errorOut, errnoText("could not open lock file", lockPath, errno));
        return false;
    } else {
        int rc;
        do {
            rc = ::flock(lockFile.fd, writing ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            setError(errorOut, errnoText("could not lock", lockPath, errno));
            return false;
        }
    }

    TPDictionaryRef fresh;
    bool unparsable = false;
    if (!readFile(fresh, unparsable, errorOut)) {
        // Only rejected contents, and only when there are edits to save, lead to the file being
        // moved. A refresh or an I/O error returns with stored_ and the file untouched.
        if (!writing || !unparsable) return false;
        // A file that cannot be parsed would block every later write; it is
        // kept beside the domain for inspection and the domain starts afresh.
        std::string aside = path_ + ".corrupt";
        // rename replaces an earlier ".corrupt" file, so just the latest one is kept.
        if (::rename(path_.c_str(), aside.c_str()) != 0) {
            setError(errorOut, errnoText("could not move aside unreadable", path_, errno));
            return false;
        }
        fresh = TPDictionary::create();
    }
    // Must come before mergedView, which builds on stored_. If another process wrote B=2 and A=1
    // is pending here, the merged result holds both; for a key changed on both sides, the pending
    // edit wins.
    stored_ = fresh;
    if (!writing) return true;
    TPDictionaryRef merged = mergedView();
    if (!writeFile(merged, errorOut)) return false;
    // Reached only after the write succeeded. Had the edits been cleared earlier, a failed write
    // would lose them.
    stored_ = merged;
    pending_.clear();
    return true;
}
