/*
 * Keeps circular regions per client identity, decides from incoming fixes whether the device is
 * inside each, and produces the enter and leave messages for the connected sessions. Requests and
 * fixes change the in-memory regions through put() or directly, note the change in dirty_, and
 * pass their messages through finish() to commit(), which writes a journal batch or a whole
 * snapshot before handing the messages back. Saved requests also leave an entry in undo_, so a
 * failed write can be rolled back and answered with a refusal. Fixes reach regions through three
 * pointer collections, cells_, wide_ and unsettled_, that point into clients_ and must change
 * together with it. load() rebuilds everything from the snapshot and then the journal.
 */
#include "Daemon/terraposd/TPRegionEngine.h"

#include "System/File/TPAtomicFile.h"
#include "System/File/TPFileOps.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "Protocol/TPProtocolNames.h"
#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Time/TPClock.h"

namespace {
// State file layout: {"Version": 1, "Clients": {identity: [region store...]}},
// each region store holding the protocol's region keys plus these two.
constexpr const char* kFileVersionKey = "Version";
constexpr const char* kFileClientsKey = "Clients";
constexpr const char* kFileStateKey = "State";
constexpr const char* kFileLastFixTimeKey = "LastFixTime";
// load() accepts exactly this number; a file with another version, or none, is set aside and the
// snapshot part starts empty.
constexpr int kFileVersion = 1;

constexpr const char* kPrivatePrefix = "session:";

// Journal batches: {"Changes": [{"Identity", "Name", "Region"?}]}, a change
// without "Region" being a removal.
constexpr const char* kJournalSuffix = ".journal";
constexpr const char* kJournalChangesKey = "Changes";
constexpr const char* kJournalIdentityKey = "Identity";
constexpr const char* kJournalNameKey = "Name";
constexpr const char* kJournalRegionKey = "Region";
// Four bytes of length followed by four of CRC, so a body of 120 bytes makes a record of 128. The
// length counts the body alone.
constexpr size_t kJournalHeader = 8;  // little-endian length, CRC-32 of the body
// commit() folds once the journal exceeds the larger of this and twice the snapshot. With a 50 KiB
// snapshot the limit stays 256 KiB; with a 300 KiB one it is 600 KiB. The size is tested before an
// append, so the journal can pass the limit by one batch.
constexpr uint64_t kMinJournalToFold = 256 * 1024;
// 64 MiB, the read bound for the snapshot and for the journal alike.
constexpr size_t kMaxStateFileBytes = 64u << 20;

// The grid: 0.05° cells (about 5.5 km of latitude).
constexpr double kCellDegrees = 0.05;
// 180 / 0.05 rows and, below, 360 / 0.05 columns. Both must follow any change of kCellDegrees, or
// keys of different cells would collide.
constexpr int64_t kLatitudeCells = 3600;
constexpr int64_t kLongitudeCells = 7200;
// A region whose box covers more cells than this goes to wide_ and is looked at with every usable
// fix, which bounds the work and memory of indexing one region.
constexpr int64_t kMaxCellsPerRegion = 64;
// Fewest metres per degree of latitude, and per degree of longitude at the
// equator, on the ellipsoid, rounded down: boxes in degrees err on the large side.
constexpr double kMetresPerDegree = 110000.0;

// Maps a point to its row-major cell key. Latitude 10.02, longitude 20.02 gives y = floor(100.02 /
// 0.05) = 2000 and x = floor(200.02 / 0.05) = 4000, so the key is 2000 * 7200 + 4000 = 14404000.
// Latitude 90 would give row 3600 and is clamped to 3599; longitude 180 wraps to column 0, the
// same as -180. indexRegion() builds its keys by the same formula, and the two must stay in step.
int64_t cellOf(double latitude, double longitude) {
    int64_t y = static_cast<int64_t>(std::floor((latitude + 90.0) / kCellDegrees));
    int64_t x = static_cast<int64_t>(std::floor((longitude + 180.0) / kCellDegrees));
    y = std::clamp<int64_t>(y, 0, kLatitudeCells - 1);
    x = ((x % kLongitudeCells) + kLongitudeCells) % kLongitudeCells;
    return y * kLongitudeCells + x;
}

// Tells an absent file, which is a normal first start, from one that exists but cannot be read.
// errno is looked at straight after the failed read, so no other call may come between the two.
bool readFile(const std::string& path, std::vector<uint8_t>& out, bool& missing) {
    const bool read = TPFileReadBounded(path, kMaxStateFileBytes, out);
    missing = !read && errno == ENOENT;
    return read;
}

// The shared atomic replace: no planted file at a predictable temporary name
// is ever written through, and the directory is synced after the rename.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* errorOut) {
    // Mode 0600 keeps the stored positions readable by the owner alone.
    if (TPAtomicFileWrite(path, bytes.data(), bytes.size(), 0600)) return true;
    *errorOut = path + ": " + std::strerror(errno);
    return false;
}

// The request's region keys, without the subscribe flag: what a refusal echoes.
TPNameValuePair regionKeysOf(const TPNameValuePair& request) {
    TPNameValuePair out(request.getDictionary());
    out.clear(kTPConnectionMessageSubscribeKey, -1);
    return out;
}
}  // namespace

// An empty statePath makes the engine keep regions in memory only: the journal path stays empty
// too, and load(), save() and commit() skip the disk.
TPRegionEngine::TPRegionEngine(std::string statePath)
    : statePath_(std::move(statePath)),
      journalPath_(statePath_.empty() ? std::string() : statePath_ + kJournalSuffix),
      clock_([] { return TPMonotonicNow(); }) {}

// Only closes the descriptor. Changes still waiting in dirty_ are not written here, so a caller
// that defers commits has to commit before destroying the engine.
TPRegionEngine::~TPRegionEngine() { closeJournal(); }

// The identity is the key under which regions are stored and found again after a restart. The path
// stands in when there is no bundle identifier; if both are empty, attachSession() replaces the
// empty result with a private identity.
std::string TPRegionEngine::identityOf(const std::string& bundleIdentifier, const std::string& bundlePath) {
    return bundleIdentifier.empty() ? bundlePath : bundleIdentifier;
}

// Extra distance beyond the radius that an inside region needs before it counts as left, which
// stops a fix jittering around the edge from producing a run of events. A tenth of the radius,
// held between 5 and 100 m: radius 20 gives 5, radius 200 gives 20, radius 5000 gives 100.
double TPRegionEngine::hysteresisMargin(double radius) { return std::clamp(radius * 0.1, 5.0, 100.0); }

// Regions under such an identity last only as long as their session: markDirty(), save() and
// load() pass them over, and detachSession() deletes them.
bool TPRegionEngine::isPrivateIdentity(const std::string& identity) {
    return identity.compare(0, std::strlen(kPrivatePrefix), kPrivatePrefix) == 0;
}

// ---- Persistence ----

std::string TPRegionEngine::defaultStatePath() {
    // Takes XDG_STATE_HOME, or else .local/state below HOME. A relative value counts as unset,
    // because it would resolve against whatever directory the daemon happens to run in. With
    // neither usable, or if the directory cannot be made, the result is empty, which the
    // constructor takes as memory-only operation.
    std::string base;
    if (const char* state = getenv("XDG_STATE_HOME"); state && state[0] == '/')
        base = state;
    else if (const char* home = getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.local/state";
    if (base.empty()) return std::string();
    const std::string directory = base + "/terraposd";
    if (!TPIPCEnsureDirectory(directory, 0700)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: cannot create %s: %s\n", directory.c_str(), std::strerror(errno));
        return std::string();
    }
    return directory + "/regions.plist";
}

// The stored form is the protocol's own region keys plus state and last fix time, so that
// readRegion() can parse stored regions and requests with the same checks. Snapshot and journal
// both use it.
TPDictionaryRef TPRegionEngine::storeOf(const Region& region) const {
    TPNameValuePair stored;
    writeRegionKeys(region, stored);
    stored.set(kFileStateKey, static_cast<int>(region.state));
    stored.set(kFileLastFixTimeKey, region.lastFixTime);
    return stored.getDictionary();
}

// Rebuilds a region written by storeOf(). Going through readRegion() means a stored region has to
// meet the same limits as a requested one, so lowering a limit there also drops regions already on
// disk.
bool TPRegionEngine::regionFromStore(const TPNameValuePair& stored, Region& out) const {
    std::string ignored;
    if (!readRegion(stored, out, &ignored)) return false;
    // Any other stored number leaves the region undecided, and the next fix settles it. The cast
    // to State below is therefore made only for known values.
    int state = kStateUnknown;
    if (stored.get(kFileStateKey, state) && (state == kStateInside || state == kStateOutside))
        out.state = static_cast<State>(state);
    double lastFixTime = 0;
    // A NaN kept here would make every later comparison with a fix's timestamp false, and old
    // fixes would no longer be held back.
    if (stored.get(kFileLastFixTimeKey, lastFixTime) && std::isfinite(lastFixTime)) out.lastFixTime = lastFixTime;
    return true;
}

// Replaces the regions in memory with what the disk holds. The snapshot is read first and the
// journal replayed over it, since the journal holds the later changes. A missing snapshot is not
// an error. After an unreadable or malformed one the journal is still replayed, onto no regions,
// and the result is false with errorOut filled.
bool TPRegionEngine::load(std::string* errorOut) {
    // Sessions stay attached across a load: sessions_ and live_ are left alone, so put() below can
    // already place regions of connected clients in unsettled_.
    clearRegions();
    dirty_.clear();
    undo_.clear();
    closeJournal();
    journalBytes_ = snapshotBytes_ = 0;
    if (statePath_.empty()) return true;
    // Temporary files of writes a crash interrupted.
    if (size_t stale = TPAtomicFileRemoveStaleTemporaries(statePath_))
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: removed %zu temporary files left by an interrupted write\n",
                       stale);
    bool ok = true;
    std::vector<uint8_t> bytes;
    bool missing = false;
    TPNameValuePair file;
    int version = 0;
    if (!readFile(statePath_, bytes, missing)) {
        if (!missing) {
            *errorOut = statePath_ + ": cannot be read";
            ok = false;
        }
    } else if (!file.deserialize(bytes) || !file.get(kFileVersionKey, version) || version != kFileVersion) {
        // Set aside under a name of its own, so that it can be looked at and
        // a later bad file never replaces it.
        *errorOut = statePath_ + ": not a region state file";
        const std::string aside = TPFileSetAside(statePath_);
        if (!aside.empty()) *errorOut += " (moved to " + aside + ")";
        ok = false;
    } else {
        // Remembered for the fold limit in commit(), which grows with the snapshot.
        snapshotBytes_ = bytes.size();
        TPNameValuePair clients;
        // An absent key simply means no clients; the message is for a value that is present with
        // the wrong type.
        if (file.getDictionary()->get(kFileClientsKey) && !file.get(kFileClientsKey, clients))
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: %s: the stored clients are not a dictionary; dropped\n",
                         statePath_.c_str());
        std::vector<std::string> identities;
        clients.getKeys(identities);
        for (const auto& identity : identities) {
            if (identity.empty() || isPrivateIdentity(identity)) continue;
            long n = clients.count(identity.c_str());
            size_t kept = 0, dropped = 0;
            for (long i = 0; i < n; ++i) {
                TPNameValuePair stored;
                Region region;
                // save() stores a lone region as a plain value and several as an array, so the
                // index is used only when there is more than one; -1 asks for the plain value.
                // Regions past the per-client limit are counted as dropped too.
                if (!clients.get(identity.c_str(), stored, n > 1 ? static_cast<int>(i) : -1) ||
                    !regionFromStore(stored, region) || kept >= kMaxRegionsPerClient) {
                    ++dropped;
                    continue;
                }
                ++kept;
                // Copied out first because the region is moved into the call: a reference to its
                // own identifier would name a moved-from string by the time put() uses it.
                std::string identifier = region.identifier;
                put(identity, identifier, std::move(region));
            }
            // An entry with no countable values skips the loop, so it is counted here to get its
            // warning.
            if (n <= 0) dropped = 1;
            if (dropped)
                TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: %s: dropped %zu unreadable stored regions of %s\n",
                               statePath_.c_str(), dropped, identity.c_str());
        }
    }
    // Runs whatever became of the snapshot. It applies its changes through put(), as the loop
    // above does, which marks them dirty; hence the clearing below.
    replayJournal();
    // What was loaded is what the files hold: nothing to commit.
    dirty_.clear();
    undo_.clear();
    return ok;
}

// Applies the journal's batches in file order and stops at the first that is short, fails its
// checksum or does not parse. Nothing after that point is used, because the start of the next
// record is known only from the length of the one before.
void TPRegionEngine::replayJournal() {
    std::vector<uint8_t> bytes;
    bool missing = false;
    if (!readFile(journalPath_, bytes, missing)) {
        if (!missing)
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: %s cannot be read; its changes are lost\n",
                         journalPath_.c_str());
        return;
    }
    size_t at = 0, batches = 0;
    // at never passes the end of the buffer, since the length check below admits only records that
    // fit; the unsigned subtraction therefore cannot wrap.
    while (bytes.size() - at >= kJournalHeader) {
        uint32_t length = 0, crc = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        std::memcpy(&crc, bytes.data() + at + 4, 4);
        // Compared by subtraction, so a huge length cannot overflow a sum. With 100 bytes and a
        // first body of 40, at becomes 48; if the next header claims 60, more than the 52 - 8 = 44
        // left, the loop ends and the last 52 bytes are cut off.
        if (length > bytes.size() - at - kJournalHeader) break;
        const uint8_t* body = bytes.data() + at + kJournalHeader;
        if (crc32(0L, body, length) != crc) break;
        auto batch = TPCast<TPDictionary>(TPPropertyListCreateWithData(body, length, nullptr, nullptr));
        auto changes = batch ? batch->getAs<TPArray>(kJournalChangesKey) : nullptr;
        if (!changes) break;
        for (size_t i = 0; i < changes->count(); ++i) {
            auto change = TPCast<TPDictionary>(changes->at(i));
            auto identity = change ? change->getAs<TPString>(kJournalIdentityKey) : nullptr;
            auto name = change ? change->getAs<TPString>(kJournalNameKey) : nullptr;
            // One unusable change is skipped while the rest of its batch still applies; only a
            // damaged batch ends the replay.
            if (!identity || !name || identity->str().empty() || isPrivateIdentity(identity->str())) continue;
            if (!change->get(kJournalRegionKey)) {
                put(identity->str(), name->str(), std::nullopt);
                continue;
            }
            Region region;
            auto stored = change->getAs<TPDictionary>(kJournalRegionKey);
            // The name is stored beside the region so that removals can carry it alone; where both
            // are present they must agree, or the region would be filed under a key that is not
            // its identifier.
            if (!stored || !regionFromStore(TPNameValuePair(stored), region) || region.identifier != name->str()) {
                TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: %s: dropped an unreadable change to '%s' of %s\n",
                               journalPath_.c_str(), name->str().c_str(), identity->str().c_str());
                continue;
            }
            // The limit holds for new names only. A change to a region the client already has goes
            // through even when the client is full.
            auto client = clients_.find(identity->str());
            if (client != clients_.end() && !client->second.regions.count(region.identifier) &&
                client->second.regions.size() >= kMaxRegionsPerClient)
                continue;
            put(identity->str(), name->str(), std::move(region));
        }
        at += kJournalHeader + length;
        ++batches;
    }
    // Marks the end of the last good batch. A failed append cuts the file back to this size, so it
    // has to match what the file keeps.
    journalBytes_ = at;
    if (at < bytes.size()) {
        // A batch whose write a crash (or a failing disk) cut short was never
        // confirmed to anyone; it goes, so that later batches follow good ones.
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: %s: dropped %zu bytes of an incomplete change at its end\n",
                       journalPath_.c_str(), bytes.size() - at);
        // If the tail cannot be cut, later batches would land behind it, where a replay would not
        // reach them. journalBroken_ makes the next commit write a snapshot instead.
        if (truncate(journalPath_.c_str(), static_cast<off_t>(at)) != 0) journalBroken_ = true;
    }
    // Folded into the snapshot now, so that the next start reads one file.
    if (batches > 0) {
        std::string why;
        if (!save(&why)) TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: cannot fold the journal: %s\n", why.c_str());
    }
}

// Writes all non-private regions as one snapshot and then empties the journal. The order matters:
// emptying first would leave a moment in which a crash loses the journalled changes from both
// files. On failure before the replace succeeds, the journal and its counters stay as they were.
bool TPRegionEngine::save(std::string* errorOut) {
    if (statePath_.empty()) return true;
    TPNameValuePair clients;
    for (const auto& [identity, client] : clients_) {
        if (isPrivateIdentity(identity)) continue;
        for (const auto& [identifier, region] : client.regions)
            // insert() keeps one region as a single value and several as an array.
            clients.insert(identity.c_str(), TPNameValuePair(storeOf(region)));
    }
    TPNameValuePair file;
    file.set(kFileVersionKey, kFileVersion);
    file.set(kFileClientsKey, clients);
    TPNameValuePair::Data bytes;
    if (!file.serializeBinary(bytes)) {
        *errorOut = "the region state cannot be serialized";
        return false;
    }
    if (!writeFileAtomically(statePath_, bytes, errorOut)) return false;
    snapshotBytes_ = bytes.size();
    // The snapshot holds everything the journal did; replaying the journal
    // over it (a crash before this truncation) changes nothing.
    closeJournal();
    // A journal that was not created yet counts as empty. If emptying fails for another reason the
    // save still succeeds, but journalBroken_ sends the next commit through save() again rather
    // than appending to old batches.
    if (truncate(journalPath_.c_str(), 0) != 0 && errno != ENOENT) {
        journalBroken_ = true;
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: cannot empty %s: %s\n", journalPath_.c_str(),
                       std::strerror(errno));
    } else {
        journalBroken_ = false;
    }
    journalBytes_ = 0;
    return true;
}

// May be called when nothing is open. Resetting the descriptor to -1 is what makes the next append
// open the file again.
void TPRegionEngine::closeJournal() {
    if (journalFd_ >= 0) TPFileOpsCurrent().close(journalFd_);
    journalFd_ = -1;
}

// Writes the regions named in dirty_ as one checksummed batch. dirty_ records which regions
// changed, not how: the values come from clients_ at this moment, so a region added and then
// entered before the commit is written once, with its final state. A region no longer found there
// is written without its region key, which replay reads as a removal.
bool TPRegionEngine::appendJournal(std::string* errorOut) {
    auto changes = TPArray::create();
    for (const auto& [identity, identifier] : dirty_) {
        auto change = TPDictionary::create();
        change->set(kJournalIdentityKey, TPString::createTrusted(identity));
        change->set(kJournalNameKey, TPString::createTrusted(identifier));
        auto client = clients_.find(identity);
        if (client != clients_.end()) {
            auto it = client->second.regions.find(identifier);
            if (it != client->second.regions.end()) change->set(kJournalRegionKey, storeOf(it->second));
        }
        changes->append(change);
    }
    auto batch = TPDictionary::create();
    batch->set(kJournalChangesKey, changes);
    // Sized to the header, with the body appended after it, so that header and body go out in a
    // single write call.
    std::vector<uint8_t> record(kJournalHeader);
    std::vector<uint8_t> body;
    if (!TPPropertyListCreateData(batch, TPPropertyListFormat::Binary, body, errorOut)) return false;
    const uint32_t length = static_cast<uint32_t>(body.size());
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, body.data(), length));
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 4, &crc, 4);
    record.insert(record.end(), body.begin(), body.end());

    const TPFileOps& ops = TPFileOpsCurrent();
    if (journalFd_ < 0) {
        // O_APPEND puts writes at the end of the file, and O_NOFOLLOW refuses a symbolic link at
        // this path. The directory is synced as well because the file may just have been created,
        // and its name must survive a crash along with its contents.
        journalFd_ = ops.open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (journalFd_ < 0 || !TPFileSyncDirectoryOf(journalPath_)) {
            *errorOut = journalPath_ + ": " + std::strerror(errno);
            closeJournal();
            return false;
        }
    }
    // The batch counts only once fsync has succeeded. journalBytes_ grows after that, so until
    // then it still marks the end of the last confirmed batch, the point the failure path cuts
    // back to.
    if (TPFileWriteAll(journalFd_, record.data(), record.size()) && ops.fsync(journalFd_) == 0) {
        journalBytes_ += record.size();
        return true;
    }
    *errorOut = journalPath_ + ": " + std::strerror(errno);
    // Whatever part reached the file is cut off again; after a failed fsync
    // the file's contents are not trusted: the next commit writes a snapshot.
    (void)!ftruncate(journalFd_, static_cast<off_t>(journalBytes_));
    journalBroken_ = true;
    closeJournal();
    return false;
}

// Makes the pending changes durable, then returns the messages to send. On success they come back
// unchanged. On failure the waiting requests are rolled back and answered with refusals, while
// state changes from fixes stay in dirty_ for the next attempt and their events still go out. ok
// may be null.
std::vector<TPDaemonOutboundMessage> TPRegionEngine::commit(std::vector<TPDaemonOutboundMessage> held, bool* ok) {
    if (ok) *ok = true;
    if (dirty_.empty()) {
        undo_.clear();
        return held;
    }
    // While the disk keeps failing, state changes alone are retried at most
    // once a second; a request always gets its attempt (it needs an answer).
    const auto now = std::chrono::steady_clock::now();
    // An empty undo_ means no request is waiting for an answer. Returning early loses nothing:
    // dirty_ keeps the changes for a later commit.
    if (undo_.empty() && !lastCommitError_.empty() && now - lastFailure_ < std::chrono::seconds(1)) return held;
    std::string why;
    bool written = true;
    if (!statePath_.empty()) {
        // A broken journal forces a snapshot, since save() does not depend on the journal's
        // contents and clears the flag once the file is emptied.
        if (journalBroken_ || journalBytes_ > std::max<uint64_t>(kMinJournalToFold, 2 * snapshotBytes_))
            written = save(&why);
        else
            written = appendJournal(&why);
    }
    if (written) {
        dirty_.clear();
        undo_.clear();
        lastCommitError_.clear();
        return held;
    }
    if (ok) *ok = false;
    lastFailure_ = now;
    // Logged when the reason changes, so a disk that stays full does not repeat the same line with
    // each retry.
    if (why != lastCommitError_)
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: cannot save the regions: %s\n", why.c_str());
    lastCommitError_ = why;
    // The requests are undone, newest first, and their senders told.
    std::vector<Undo> undo;
    // Taken out before the rollback, so the next commit finds no request waiting and the
    // once-a-second limit applies to it.
    undo.swap(undo_);
    // Their setup answers go, and so does the entry a new region was given
    // from the last fix (the region is not kept).
    auto undone = [&](const TPDaemonOutboundMessage& m) {
        if (m.name == kTPConnectionMessageRegionMonitoringSetupCompleted) return true;
        if (m.name != kTPConnectionMessageRegionMonitoring) return false;
        std::string identifier;
        m.payload.get(kTPConnectionMessageNameKey, identifier);
        const std::string identity = identityOfSession(m.session);
        // Only a region that had no earlier value loses its event. One that the request merely
        // changed is still monitored afterwards, with its former values.
        for (const auto& u : undo)
            if (u.identity == identity && u.identifier == identifier && !u.before) return true;
        return false;
    };
    held.erase(std::remove_if(held.begin(), held.end(), undone), held.end());
    // Newest first matters when one region was touched twice. If a request added it and a second
    // changed its radius, undoing the change and then the addition ends with no region; the other
    // order would bring the first version back. put() marks the regions dirty again, so the
    // restored values are written by the next successful commit.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) put(it->identity, it->identifier, it->before);
    for (const auto& u : undo) held.push_back(refusal(u.session, u.request, "the region could not be saved"));
    return held;
}

// With deferred_ set the messages come back before anything is saved, and dirty_ and undo_ go on
// collecting. They then have to be held and passed to commit(), which may remove some of them or
// add refusals.
std::vector<TPDaemonOutboundMessage> TPRegionEngine::finish(std::vector<TPDaemonOutboundMessage> out) {
    if (deferred_) return out;
    return commit(std::move(out));
}

// ---- Sessions ----

void TPRegionEngine::attachSession(uint64_t session, const std::string& identity) {
    // Detaching first keeps a session under a single identity. Attaching it again therefore moves
    // it, and deletes its regions if it was private.
    detachSession(session);
    const std::string bound = identity.empty() ? kPrivatePrefix + std::to_string(session) : identity;
    sessions_[session] = bound;
    auto& list = live_[bound];
    list.push_back(session);
    // Only the first session of an identity changes whether the client is present, so only then do
    // its regions need sorting into unsettled_ again.
    if (list.size() == 1) resettle(bound);
}

void TPRegionEngine::detachSession(uint64_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // A copy, because the erase below destroys the string it came from.
    std::string identity = it->second;
    sessions_.erase(it);
    auto live = live_.find(identity);
    if (live != live_.end()) {
        auto& list = live->second;
        list.erase(std::remove(list.begin(), list.end(), session), list.end());
        if (list.empty()) {
            // Erased before resettle(), which asks live_ whether the client is present. The
            // regions of a named client stay in clients_ and in the grid, ready for its next
            // session, but onLocation() passes them over until then.
            live_.erase(live);
            resettle(identity);
        }
    }
    if (isPrivateIdentity(identity)) {
        auto client = clients_.find(identity);
        if (client != clients_.end()) {
            // The index holds plain pointers to these regions, so they must leave it before the
            // client that owns them is destroyed.
            for (auto& [identifier, region] : client->second.regions) indexRegion(region, false);
            clients_.erase(client);
        }
    }
}

// An unknown session gets the name attachSession() would give it without an identity, for example
// "session:7" for session 7, so lookups for it simply find no client.
std::string TPRegionEngine::identityOfSession(uint64_t session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? kPrivatePrefix + std::to_string(session) : it->second;
}

// ---- Index ----

void TPRegionEngine::indexRegion(Region& region, bool insert) {
    // The box of everything within radius + exit margin of the centre.
    const double reach = (region.radius + hysteresisMargin(region.radius)) * 1.01 + 1.0;
    const double dLat = reach / kMetresPerDegree;
    const double south = region.latitude - dLat, north = region.latitude + dLat;
    // Near the poles a degree of longitude shrinks towards nothing. Sending such boxes to wide_
    // keeps the cosine below well above zero and the rows inside the grid.
    bool wide = south < -89.0 || north > 89.0;
    int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
    if (!wide) {
        // Taken at the edge farthest from the equator, where degrees of longitude are shortest and
        // the box must be widest. At 60 degrees the cosine is 0.5, so dLon is twice what it would
        // be at the equator.
        const double cosine = std::cos(std::max(std::fabs(south), std::fabs(north)) * M_PI / 180.0);
        const double dLon = reach / (kMetresPerDegree * cosine);
        y0 = static_cast<int64_t>(std::floor((south + 90.0) / kCellDegrees));
        y1 = static_cast<int64_t>(std::floor((north + 90.0) / kCellDegrees));
        x0 = static_cast<int64_t>(std::floor((region.longitude - dLon + 180.0) / kCellDegrees));
        x1 = static_cast<int64_t>(std::floor((region.longitude + dLon + 180.0) / kCellDegrees));
        wide = dLon >= 90.0 || (y1 - y0 + 1) * (x1 - x0 + 1) > kMaxCellsPerRegion;
    }
    if (wide) {
        if (insert)
            wide_.insert(&region);
        else
            wide_.erase(&region);
    } else {
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                // Columns may run past either edge when the box crosses the 180th meridian. Column
                // -1 becomes 7199 and 7200 becomes 0, matching the keys of cellOf().
                const int64_t key = y * kLongitudeCells + ((x % kLongitudeCells) + kLongitudeCells) % kLongitudeCells;
                if (insert) {
                    cells_[key].push_back(&region);
                    continue;
                }
                // A cell with no regions left is removed, so cells_ holds only occupied cells.
                auto cell = cells_.find(key);
                if (cell == cells_.end()) continue;
                auto& list = cell->second;
                list.erase(std::remove(list.begin(), list.end(), &region), list.end());
                if (list.empty()) cells_.erase(cell);
            }
    }
    if (insert)
        settle(region);
    else
        unsettled_.erase(&region);
}

// An outside region can only be entered, which needs a fix close to it, so its cells or wide_ are
// enough to find it. An inside one can be left by a fix far away, and an undecided one needs its
// first answer from any fix. This must be called after a change of state and after the client's
// presence changes.
void TPRegionEngine::settle(Region& region) {
    // Inside or undecided regions of a present client are evaluated with
    // every fix, wherever it is.
    if (region.state == kStateOutside || !live_.count(region.owner->identity))
        unsettled_.erase(&region);
    else
        unsettled_.insert(&region);
}

void TPRegionEngine::resettle(const std::string& identity) {
    auto client = clients_.find(identity);
    if (client == clients_.end()) return;
    for (auto& [identifier, region] : client->second.regions) settle(region);
}

// The four go together because the last three hold pointers into clients_.
void TPRegionEngine::clearRegions() {
    clients_.clear();
    cells_.clear();
    wide_.clear();
    unsettled_.clear();
}

// Call this after changing a saved region in place; put() does so itself. The pair is noted once
// however often the region changes before the commit.
void TPRegionEngine::markDirty(const std::string& identity, const std::string& identifier) {
    if (!isPrivateIdentity(identity)) dirty_.insert({identity, identifier});
}

// The one way to add, replace or, with no value, remove a region while keeping index and dirty_ in
// step. The strings passed must not belong to the region or client being replaced, since both may
// be destroyed before the last use of the names.
void TPRegionEngine::put(const std::string& identity, const std::string& identifier, std::optional<Region> region) {
    auto client = clients_.find(identity);
    if (client != clients_.end()) {
        auto it = client->second.regions.find(identifier);
        if (it != client->second.regions.end()) {
            // Out of the index before it is erased, while the pointer and the old centre and
            // radius are still there to locate its entries.
            indexRegion(it->second, false);
            client->second.regions.erase(it);
        }
    }
    if (region) {
        if (client == clients_.end()) {
            client = clients_.emplace(identity, Client{}).first;
            client->second.identity = identity;
        }
        Region& stored = client->second.regions[identifier] = std::move(*region);
        // The owner is set before indexing because settle() reads the identity through it. A
        // region copied for an undo gets its owner set afresh here as well.
        stored.owner = &client->second;
        stored.visit = 0;
        indexRegion(stored, true);
    } else if (client != clients_.end() && client->second.regions.empty()) {
        // A client without regions is not kept, so identities() lists only clients that monitor
        // something.
        clients_.erase(client);
    }
    markDirty(identity, identifier);
}

// ---- Regions ----

void TPRegionEngine::writeRegionKeys(const Region& region, TPNameValuePair& out) {
    out.set(kTPConnectionMessageNameKey, region.identifier);
    out.set(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
    out.set(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
    out.set(kTPConnectionMessageRegionTypeKey, static_cast<int>(kTPClientRegionTypeCircular));
    out.set(kTPConnectionMessageLatitudeKey, region.latitude);
    out.set(kTPConnectionMessageLongitudeKey, region.longitude);
    out.set(kTPConnectionMessageRadiusKey, region.radius);
    out.set(kTPConnectionMessageDesiredAccuracyKey, region.desiredAccuracy);
}

// Parses and checks a region from a request or from disk. The work is done in a local region, so
// out is untouched on failure and, on success, starts undecided whatever it held before.
bool TPRegionEngine::readRegion(const TPNameValuePair& payload, Region& out, std::string* errorOut) {
    int type = -1;
    if (!payload.get(kTPConnectionMessageRegionTypeKey, type)) {
        *errorOut = "no region type";
        return false;
    }
    if (type == kTPClientRegionTypeBeacon) {
        *errorOut = "beacon regions are not supported on this platform";
        return false;
    }
    if (type != kTPClientRegionTypeCircular) {
        *errorOut = "unsupported region type " + std::to_string(type);
        return false;
    }
    Region region;
    if (!payload.get(kTPConnectionMessageNameKey, region.identifier) || region.identifier.empty()) {
        *errorOut = "no identifier";
        return false;
    }
    // The identifier has to be strictly shorter than the limit; one of exactly that length is
    // refused.
    if (region.identifier.size() >= kTPClientRegionStringSize) {
        *errorOut = "identifier too long";
        return false;
    }
    // Optional: without these keys the flags keep the defaults of Region.
    payload.get(kTPConnectionMessageNotifyOnEntryKey, region.notifyOnEntry);
    payload.get(kTPConnectionMessageNotifyOnExitKey, region.notifyOnExit);
    if (!payload.get(kTPConnectionMessageLatitudeKey, region.latitude) ||
        !payload.get(kTPConnectionMessageLongitudeKey, region.longitude) ||
        !TPLocationCoordinate2DIsValid({region.latitude, region.longitude})) {
        *errorOut = "no valid centre";
        return false;
    }
    // A radius of zero is accepted. Such a region is entered only by a fix exactly at its centre,
    // and with the 5 m minimum margin it is left beyond 5 m.
    if (!payload.get(kTPConnectionMessageRadiusKey, region.radius) || !std::isfinite(region.radius) ||
        region.radius < 0) {
        *errorOut = "no valid radius";
        return false;
    }
    if (region.radius > kMaximumRadius) {
        *errorOut = "radius above the largest region";
        return false;
    }
    double accuracy = -1.0;
    if (payload.get(kTPConnectionMessageDesiredAccuracyKey, accuracy) && std::isfinite(accuracy))
        region.desiredAccuracy = accuracy;
    out = std::move(region);
    return true;
}

// Logs the reason and builds the error answer. The reason itself goes to the log only; the client
// gets its region keys back with an error code, by which it can tell which region was refused.
TPDaemonOutboundMessage TPRegionEngine::refusal(uint64_t session, const TPNameValuePair& request,
                                                const char* why) const {
    std::string name;
    request.get(kTPConnectionMessageNameKey, name);
    TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: session %llu: refusing region '%s': %s\n",
                   static_cast<unsigned long long>(session), name.c_str(), why);
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionMonitoringError, regionKeysOf(request)};
    message.payload.set(kTPConnectionMessageErrorKey, kErrorRegionRefused);
    return message;
}

// A message without the subscribe key is taken as a removal.
std::vector<TPDaemonOutboundMessage> TPRegionEngine::handleMonitoring(uint64_t session,
                                                                      const TPNameValuePair& payload) {
    bool subscribe = false;
    payload.get(kTPConnectionMessageSubscribeKey, subscribe);
    if (subscribe) return addRegion(session, payload);
    return removeRegion(session, payload);
}

// Starts monitoring a region or replaces the client's region of the same name. The setup answer is
// queued ahead of any entry event, and both go through finish(), so a failed save turns them into
// a refusal.
std::vector<TPDaemonOutboundMessage> TPRegionEngine::addRegion(uint64_t session, const TPNameValuePair& payload) {
    // A client that registered through the agent sent no registration
    // message: it monitors under its private identity while it is connected.
    if (!sessions_.count(session)) attachSession(session, "");
    Region region;
    std::string why;
    if (!readRegion(payload, region, &why)) return {refusal(session, payload, why.c_str())};
    const std::string identity = identityOfSession(session);
    // A copy rather than a pointer, because put() destroys the old region and undo_ may need its
    // values afterwards.
    std::optional<Region> before;
    auto client = clients_.find(identity);
    if (client != clients_.end()) {
        auto existing = client->second.regions.find(region.identifier);
        if (existing != client->second.regions.end()) before = existing->second;
    }
    const size_t count = client == clients_.end() ? 0 : client->second.regions.size();
    // Replacing a region does not raise the count, so the limit is applied to new names only.
    if (!before && count >= kMaxRegionsPerClient) return {refusal(session, payload, "too many regions for this client")};
    // Registering the same circle again keeps its state, so a client that repeats its requests
    // after a restart gets no second entry event. With another centre or radius the old state says
    // nothing about the new circle, and the region starts undecided.
    if (before && before->latitude == region.latitude && before->longitude == region.longitude &&
        before->radius == region.radius) {
        region.state = before->state;
        region.lastFixTime = before->lastFixTime;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s monitors '%s' (%.6f, %.6f, %.1f m)\n", identity.c_str(),
                  region.identifier.c_str(), region.latitude, region.longitude, region.radius);
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionMonitoringSetupCompleted, {}};
    writeRegionKeys(region, message.payload);
    const std::string identifier = region.identifier;
    // Recorded before put(), together with the request's keys, which the refusal has to echo if
    // the save fails.
    if (!isPrivateIdentity(identity)) undo_.push_back({session, identity, identifier, before, regionKeysOf(payload)});
    put(identity, identifier, std::move(region));
    std::vector<TPDaemonOutboundMessage> out;
    out.push_back(std::move(message));
    // A recent fix decides the new region's state now (after the setup
    // answer), so its entry does not wait for the next fix.
    if (haveLastFix_ && clock_() - lastFixReceived_ <= kRecentFixAge) decideFromLastFix(identity, identifier, out);
    return finish(std::move(out));
}

void TPRegionEngine::decideFromLastFix(const std::string& identity, const std::string& identifier,
                                       std::vector<TPDaemonOutboundMessage>& out) {
    auto client = clients_.find(identity);
    auto live = live_.find(identity);
    if (client == clients_.end() || live == live_.end()) return;
    auto it = client->second.regions.find(identifier);
    if (it == client->second.regions.end() || it->second.state != kStateUnknown) return;
    Region& region = it->second;
    // The last fix may be older than the one that set this region's time; it must not override a
    // later decision.
    if (lastFix_.timestamp < region.lastFixTime) return;
    const State next = decide(region, kStateUnknown, lastFix_);
    region.lastFixTime = lastFix_.timestamp;
    region.state = next;
    settle(region);
    markDirty(identity, identifier);
    // Undecided → outside only sets the state, as with any first fix.
    if (next != kStateInside) return;
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s enters '%s'\n", identity.c_str(), identifier.c_str());
    if (!region.notifyOnEntry) return;
    TPNameValuePair locationPayload;
    const bool haveLocation = TPClientEncodeLocationPayload(&lastFix_, locationPayload);
    TPNameValuePair payload = eventPayload(region, true, haveLocation ? &locationPayload : nullptr);
    for (uint64_t session : live->second) out.push_back({session, kTPConnectionMessageRegionMonitoring, payload});
}

// The message repeats the region's keys and adds the direction. The location is optional: without
// it the event still goes out.
TPNameValuePair TPRegionEngine::eventPayload(const Region& region, bool entry, const TPNameValuePair* location) {
    TPNameValuePair payload;
    writeRegionKeys(region, payload);
    payload.set(kTPConnectionMessageEventKey, static_cast<int>(entry ? kEventEntry : kEventExit));
    if (location) payload.set(kTPConnectionMessageLocationKey, *location);
    return payload;
}

// An unknown client or region gets no answer at all, and neither does a successful removal. Only a
// failed save produces a message, the refusal, with the region put back from undo_.
std::vector<TPDaemonOutboundMessage> TPRegionEngine::removeRegion(uint64_t session, const TPNameValuePair& payload) {
    std::string identifier;
    payload.get(kTPConnectionMessageNameKey, identifier);
    const std::string identity = identityOfSession(session);
    auto client = clients_.find(identity);
    if (client == clients_.end()) return {};
    auto it = client->second.regions.find(identifier);
    if (it == client->second.regions.end()) return {};
    // The region is copied into undo_ before put() erases it; the iterator must not be used after
    // that.
    if (!isPrivateIdentity(identity)) undo_.push_back({session, identity, identifier, it->second, regionKeysOf(payload)});
    put(identity, identifier, std::nullopt);
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s stops monitoring '%s'\n", identity.c_str(),
                  identifier.c_str());
    return finish({});
}

// Answers from the decided state where there is one, together with the monitored region's own
// values rather than those in the request. Otherwise it works out an answer from the last fix,
// however old, and with no fix the state is unknown. It changes nothing, so the answer does not
// pass through finish().
std::vector<TPDaemonOutboundMessage> TPRegionEngine::requestState(uint64_t session, const TPNameValuePair& payload) {
    Region asked;
    std::string why;
    if (!readRegion(payload, asked, &why)) return {refusal(session, payload, why.c_str())};
    State state = kStateUnknown;
    Region answer = asked;
    auto client = clients_.find(identityOfSession(session));
    const Region* monitored = nullptr;
    if (client != clients_.end()) {
        auto it = client->second.regions.find(asked.identifier);
        if (it != client->second.regions.end()) monitored = &it->second;
    }
    if (monitored && monitored->state != kStateUnknown) {
        state = monitored->state;
        answer = *monitored;
    } else if (haveLastFix_) {
        // Not yet decided (or not monitored): the plain containment rule on
        // the last fix, without changing any monitored state.
        state = decide(monitored ? *monitored : asked, kStateUnknown, lastFix_);
        if (monitored) answer = *monitored;
    }
    TPDaemonOutboundMessage message{session, kTPConnectionMessageRegionState, {}};
    writeRegionKeys(answer, message.payload);
    message.payload.set(kTPConnectionMessageStatusKey, static_cast<int>(state));
    return {std::move(message)};
}

// ---- Locations ----

bool TPRegionEngine::usableFix(const TPClientLocation& location) {
    const double accuracy = location.horizontalAccuracy;
    return std::isfinite(accuracy) && accuracy >= 0 && TPLocationCoordinate2DIsValid(location.coordinate);
}

// Going in and coming out use different limits. With radius 200 the margin is 20: at 210 m an
// inside region stays inside, while an outside or undecided one is outside; at 221 m the inside
// one is left. A distance that cannot be computed keeps the present state.
TPRegionEngine::State TPRegionEngine::decide(const Region& region, State from, const TPClientLocation& location) {
    const TPLocationCoordinate2D coordinate = location.coordinate;
    double distance =
        TPCommonGetDistance(true, coordinate.latitude, coordinate.longitude, region.latitude, region.longitude);
    if (!std::isfinite(distance)) return from;
    if (from == kStateInside)
        return distance > region.radius + hysteresisMargin(region.radius) ? kStateOutside : kStateInside;
    return distance <= region.radius ? kStateInside : kStateOutside;
}

std::vector<TPDaemonOutboundMessage> TPRegionEngine::onLocation(const TPClientLocation& location) {
    std::vector<TPDaemonOutboundMessage> out;
    // Unusable fixes are dropped before lastFix_ is set, so addRegion() and requestState() do not
    // get to see them.
    if (!usableFix(location)) return out;
    const double timestamp = location.timestamp;
    if (!std::isfinite(timestamp)) return out;
    haveLastFix_ = true;
    lastFix_ = location;
    lastFixReceived_ = clock_();
    const TPLocationCoordinate2D coordinate = location.coordinate;

    // The regions this fix can change, each once, in identity and
    // identifier order (the order events are sent in).
    const uint64_t visit = ++visits_;
    // Gathered before any is evaluated, because settle() in the loop below alters unsettled_,
    // which must not happen while it is being walked. The visit mark drops repeats, such as an
    // undecided region that is also in the fix's cell.
    std::vector<Region*> candidates;
    auto consider = [&](Region* region) {
        if (region->visit == visit) return;
        region->visit = visit;
        candidates.push_back(region);
    };
    if (auto cell = cells_.find(cellOf(coordinate.latitude, coordinate.longitude)); cell != cells_.end())
        for (Region* region : cell->second) consider(region);
    for (Region* region : wide_) consider(region);
    for (Region* region : unsettled_) consider(region);
    // The collections hold pointers, whose order says nothing about names; sorting makes the order
    // of events predictable. It also puts the regions of one client side by side, so the loop
    // looks up its sessions once.
    std::sort(candidates.begin(), candidates.end(), [](const Region* a, const Region* b) {
        if (a->owner != b->owner) return a->owner->identity < b->owner->identity;
        return a->identifier < b->identifier;
    });

    TPNameValuePair locationPayload;
    bool haveLocationPayload = false;
    const Client* owner = nullptr;
    const std::vector<uint64_t>* sessions = nullptr;
    for (Region* candidate : candidates) {
        Region& region = *candidate;
        if (region.owner != owner) {
            owner = region.owner;
            auto live = live_.find(owner->identity);
            sessions = live == live_.end() ? nullptr : &live->second;
        }
        // Regions of absent clients can still turn up through the grid or wide_ and are passed
        // over with their state unchanged. A late fix, older than the last one used for the
        // region, is ignored; one with an equal timestamp is still evaluated.
        if (!sessions || timestamp < region.lastFixTime) continue;
        State next = decide(region, region.state, location);
        region.lastFixTime = timestamp;
        if (next == region.state) continue;
        // Kept before the overwrite, as the check for a first decision needs it.
        const State previous = region.state;
        region.state = next;
        settle(region);
        markDirty(owner->identity, region.identifier);
        bool entry = next == kStateInside;
        // The first decision reports only an entry.
        if (!entry && previous == kStateUnknown) continue;
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Regions: %s %s '%s'\n", owner->identity.c_str(),
                      entry ? "enters" : "leaves", region.identifier.c_str());
        // The flags silence only the message. The state has already changed and been marked dirty,
        // so the next crossing is judged correctly.
        if (entry ? !region.notifyOnEntry : !region.notifyOnExit) continue;
        // Encoded when the first event needs it and shared by the rest, so a fix without events
        // costs no encoding.
        if (!haveLocationPayload) haveLocationPayload = TPClientEncodeLocationPayload(&location, locationPayload);
        TPNameValuePair payload = eventPayload(region, entry, haveLocationPayload ? &locationPayload : nullptr);
        for (uint64_t session : *sessions) out.push_back({session, kTPConnectionMessageRegionMonitoring, payload});
    }
    // Saved before anything is sent, so a restart never reports a transition
    // again (unless the save failed: the events still go out and the state
    // is written with the next commit). Fixes that change no state are not
    // saved (the last-fix times on disk may lag, which only matters for
    // fixes older than a transition).
    return finish(std::move(out));
}

// ---- Queries ----

TPNameValuePair TPRegionEngine::monitoredRegionsDictionary(const std::string& identity) const {
    TPNameValuePair circular;
    auto client = clients_.find(identity);
    if (client != clients_.end())
        for (const auto& [identifier, region] : client->second.regions) {
            TPNameValuePair store;
            writeRegionKeys(region, store);
            circular.set(identifier.c_str(), store);
        }
    TPNameValuePair out;
    out.set(kTPConnectionMessageBeaconRegionKey, TPNameValuePair());
    out.set(kTPConnectionMessageCircularRegionKey, circular);
    return out;
}

// Private identities of connected sessions are included, unlike in the saved file.
std::vector<std::string> TPRegionEngine::identities() const {
    std::vector<std::string> out;
    for (const auto& [identity, client] : clients_) out.push_back(identity);
    return out;
}

size_t TPRegionEngine::regionCount(const std::string& identity) const {
    auto client = clients_.find(identity);
    return client == clients_.end() ? 0 : client->second.regions.size();
}

// Unknown is also the answer for a client or region that does not exist, so it cannot be used to
// test whether a region is monitored.
TPRegionEngine::State TPRegionEngine::stateOf(const std::string& identity, const std::string& identifier) const {
    auto client = clients_.find(identity);
    if (client == clients_.end()) return kStateUnknown;
    auto it = client->second.regions.find(identifier);
    return it == client->second.regions.end() ? kStateUnknown : it->second.state;
}
