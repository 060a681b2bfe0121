// Object graph <-> archive dictionary value. The byte layer is in
// TPKeyedArchiveData.cpp.
#include "System/Archive/TPKeyedArchive.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "System/Value/TPError.h"

namespace {

// Turns a value graph into a flat table of objects that refer to each other by index, and rebuilds
// the graph from that table. When archiving, encodeObjectReference walks the graph depth first,
// gives each object an index in objects_ and calls back into TPCoding::encodeWithCoder, whose
// coder calls write into current_. When decoding, unarchivedObjectFromPlist checks the outer
// dictionary, then decodeIndex and buildObject recurse through the references and call decoders
// from a mutex-guarded registry. Both sides save and restore current_ around nested objects, and
// both record the first error, after which the remaining calls return early. Decoding also tracks
// the active allowed-class list and the expanded size of what it builds.
constexpr const char* kArchiverName = "TPKeyedArchiver";
// Decoding compares this for equality, so changing it makes archives written with the previous
// value unreadable.
constexpr int64_t kArchiveVersion = 100000;

// Names the archive decodes itself; no TPCoding class may use them.
bool isBuiltInClassName(std::string_view name) {
    static const char* const kNames[] = {"TPArray", "TPDictionary", "TPSet",    "TPUUID",   "TPNull",   "TPError",
                                         "TPString", "TPNumber",   "TPData",  "TPDate",   "TPBoolean", "TPArchiveUID"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Leaves go into "$objects" as they are, without a dictionary or "$class". Archiver and unarchiver
// both use this test, so a kind added here changes the stored form in both directions.
bool isLeafKind(unsigned long kind) {
    return kind == kTPTypeIDString || kind == kTPTypeIDNumber || kind == kTPTypeIDData || kind == kTPTypeIDDate ||
           kind == kTPTypeIDBoolean;
}

// The classes a TPError's user info may hold.
const std::vector<std::string>& userInfoClasses() {
    // The order does not matter, since internList sorts its own copy. Sets, UUIDs, nested errors
    // and registered classes are absent, so one of them inside user info fails the decode.
    static const std::vector<std::string> kClasses = {"TPArray",  "TPBoolean", "TPData",   "TPDate",
                                                      "TPDictionary", "TPNull", "TPNumber", "TPString"};
    return kClasses;
}

struct Registry {
    // Guards decoders; hold it for every lookup and change.
    std::mutex mutex;
    std::unordered_map<std::string, TPKeyedDecoder> decoders;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: usable from static destructors
    return *r;
}

// Returns a copy so that the lock is released before the decoder runs. A decoder may therefore
// call registerClass itself, and replacing an entry on another thread does not disturb a running
// call. An unknown name gives an empty function, which tests false in buildObject.
TPKeyedDecoder lookupDecoder(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.decoders.find(name);
    return it == r.decoders.end() ? TPKeyedDecoder() : it->second;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// ---------------------------------------------------------------------------
// Archiver

TPKeyedArchiver::TPKeyedArchiver() : objects_(TPArray::create()) { objects_->append(TPStr("$null")); }

TPDictionaryRef TPKeyedArchiver::archivedPlist(const TPObjectRef& root, std::string* errorOut) {
    if (!root) {
        if (errorOut) *errorOut = "no root object to archive";
        return nullptr;
    }
    TPKeyedArchiver archiver;
    uint64_t rootUID = archiver.encodeObjectReference(root);
    // The returned UID alone cannot show failure clearly, because 0 also stands for none, so the
    // error text decides.
    if (archiver.failed()) {
        if (errorOut) *errorOut = archiver.error_;
        return nullptr;
    }
    auto top = TPDictionary::create();
    top->set("root", TPArchiveUID::create(rootUID));
    auto archive = TPDictionary::create();
    archive->set("$archiver", TPStr(kArchiverName));
    archive->set("$version", TPNumber::createInt64(kArchiveVersion));
    archive->set("$top", top);
    archive->set("$objects", archiver.objects_);
    return archive;
}

void TPKeyedArchiver::failWithError(std::string message) {
    // Keeps the first message, since later failures are usually consequences of it. An empty
    // message is replaced because failed() tests whether error_ is non-empty; storing it unchanged
    // would leave the failure unnoticed.
    if (error_.empty()) error_ = message.empty() ? "archiving failed" : std::move(message);
}

// Writes one descriptor per class name and reuses its UID afterwards. The cache is keyed by name
// alone, so if two objects give the same name with different chains, the chain seen first is the
// one stored.
uint64_t TPKeyedArchiver::classReference(const std::string& name, const std::vector<std::string>& chain) {
    auto it = classUIDs_.find(name);
    if (it != classUIDs_.end()) return it->second;
    auto classes = TPArray::create();
    // Makes the chain start with the class itself: name "B" with chain {"A"} is stored as ["B",
    // "A"], while {"B", "A"} is stored unchanged.
    if (chain.empty() || chain.front() != name) classes->append(TPStr(name));
    for (const auto& c : chain) {
        auto s = TPStr(c);
        if (!s) {
            failWithError("class chain of " + quoted(name) + " is not valid UTF-8");
            return 0;
        }
        classes->append(s);
    }
    auto descriptor = TPDictionary::create();
    descriptor->set("$classname", TPStr(name));
    descriptor->set("$classes", classes);
    // The count before the append is the index the new element will get, so nothing may be
    // appended between these two lines.
    uint64_t uid = objects_->count();
    objects_->append(descriptor);
    classUIDs_.emplace(name, uid);
    return uid;
}

// Returns the existing UID for an object already seen, otherwise appends it. For a root array
// holding "a" twice, the array takes UID 1 (0 is "$null"), "a" takes 2, both elements refer to 2,
// and the TPArray descriptor, added after the contents, takes 3.
uint64_t TPKeyedArchiver::encodeObjectReference(const TPObjectRef& object) {
    if (failed() || !object) return 0;
    const TPObject* key = object.get();
    auto found = uids_.find(key);
    if (found != uids_.end()) {
        // A known object is a cycle only while its own contents are still being written. An object
        // that has been finished is merely shared, and its UID can be used again.
        if (inProgress_.count(key)) {
            failWithError("object of class " + quoted(object->className()) +
                          " refers to itself (cycles cannot be archived)");
            return 0;
        }
        return found->second;
    }
    const unsigned long kind = object->typeID();
    if (isLeafKind(kind)) {
        // Strings are shared by value too: keys and class names repeat a lot.
        if (kind == kTPTypeIDString) {
            const std::string& text = static_cast<const TPString&>(*object).str();
            auto s = strings_.find(text);
            // This object is not entered in uids_, because nothing here keeps it alive. A
            // temporary's address could be reused by another object, which would then be given the
            // wrong UID.
            if (s != strings_.end()) return s->second;
            uint64_t uid = objects_->count();
            objects_->append(object);
            strings_.emplace(text, uid);
            uids_.emplace(key, uid);
            return uid;
        }
        uint64_t uid = objects_->count();
        objects_->append(object);
        // Keying by address is sound for a leaf because objects_ holds a reference to it for as
        // long as the archiver exists.
        uids_.emplace(key, uid);
        return uid;
    }
    // Leaves have returned by now, so only objects with their own dictionary count. The root is
    // checked with depth_ 0, so 512 nested levels pass and the 513th fails.
    if (depth_ >= kTPKeyedArchiveMaxDepth) {
        failWithError("object graph nests deeper than " + std::to_string(kTPKeyedArchiveMaxDepth) + " levels");
        return 0;
    }

    auto dict = TPDictionary::create();
    uint64_t uid = objects_->count();
    // Appended while still empty to reserve the index before any child is encoded. The table holds
    // the same dictionary that is filled in below, so later set calls show up in the archive.
    objects_->append(dict);
    uids_.emplace(key, uid);
    // Keep the object alive while the archive is built: the identity map is
    // keyed by address, and a temporary freed after encoding would otherwise
    // lend its address (and UID) to the next object allocated there.
    retained_.push_back(object);
    // Only the presence of the key matters, not the stored bool. The entry must be removed on the
    // way out, or a second reference to this object would be reported as a cycle.
    inProgress_.emplace(key, true);
    ++depth_;
    // Coder calls write to current_, so the enclosing object's dictionary is set aside and put
    // back once this object is finished.
    TPDictionaryRef saved = std::move(current_);
    current_ = dict;

    std::string className;
    std::vector<std::string> chain;
    // Encodes the items in order and collects their UIDs. On failure it stops and returns a
    // partial array, which goes no further because archivedPlist then returns null.
    auto uidArray = [this](const std::vector<TPObjectRef>& items) {
        auto array = TPArray::create();
        array->reserve(items.size());
        for (const auto& item : items) {
            uint64_t ref = encodeObjectReference(item);
            if (failed()) break;
            array->append(uidObject(ref));
        }
        return array;
    };
    switch (kind) {
        case kTPTypeIDArray:
            className = "TPArray";
            dict->set("TP.objects", uidArray(static_cast<const TPArray&>(*object).items()));
            break;
        case kTPTypeIDDictionary: {
            className = "TPDictionary";
            const auto& entries = static_cast<const TPDictionary&>(*object).entries();
            auto keys = TPArray::create();
            // Values are collected during the key pass and encoded after it, so that "TP.keys"[i]
            // and "TP.objects"[i] belong to the same entry. Decoding pairs them by position.
            std::vector<TPObjectRef> values;
            keys->reserve(entries.size());
            values.reserve(entries.size());
            for (const auto& [k, v] : entries) {
                // Looking the text up first avoids creating a string object for a key that is
                // already in the table.
                auto known = strings_.find(k);
                uint64_t keyUID = known != strings_.end() ? known->second
                                                          : encodeObjectReference(TPString::createTrusted(k));
                keys->append(uidObject(keyUID));
                values.push_back(v);
            }
            dict->set("TP.keys", keys);
            dict->set("TP.objects", uidArray(values));
            break;
        }
        case kTPTypeIDSet:
            className = "TPSet";
            dict->set("TP.objects", uidArray(static_cast<const TPSet&>(*object).items()));
            break;
        case kTPTypeIDUUID: {
            className = "TPUUID";
            const auto& bytes = static_cast<const TPUUID&>(*object).bytes();
            dict->set("TP.uuidbytes", TPData::create(bytes.data(), bytes.size()));
            break;
        }
        case kTPTypeIDNull:
            className = "TPNull";
            break;
        case kTPTypeIDError: {
            className = "TPError";
            const auto& error = static_cast<const TPError&>(*object);
            auto domain = TPStr(error.domain());
            if (!domain) {
                failWithError("error domain is not valid UTF-8");
                break;
            }
            // Domain and code are stored directly under their keys, not through a UID, and
            // buildObject reads them back the same way. Only the user info is a reference.
            dict->set("TP.domain", domain);
            dict->set("TP.code", TPNumber::createInt64(error.code()));
            if (error.userInfo())
                dict->set("TP.userInfo", TPArchiveUID::create(encodeObjectReference(error.userInfo())));
            break;
        }
        default: {
            // TPCoding is a separate interface, so whether an object supports it can only be found
            // out at run time.
            const auto* coding = dynamic_cast<const TPCoding*>(object.get());
            if (!coding) {
                failWithError("objects of class " + quoted(object->className()) + " cannot be archived");
                break;
            }
            className = coding->archiveClassName();
            // buildObject tests the built-in names before it looks at the registry, so an object
            // written under one of them would never reach its own decoder.
            if (className.empty() || isBuiltInClassName(className) || !TPIsValidUTF8(className)) {
                failWithError("invalid archive class name " + quoted(className));
                break;
            }
            chain = coding->archiveClassChain();
            coding->encodeWithCoder(*this);
            break;
        }
    }
    // The descriptor is added after the contents, so its UID is higher than those of any children
    // archived for the first time here. "$class" cannot collide with a field, because checkKey
    // refuses keys that start with '$'.
    if (!failed()) {
        if (chain.empty()) chain.push_back(className);
        uint64_t classUID = classReference(className, chain);
        dict->set("$class", uidObject(classUID));
    }

    // Reached on failure too: the error branches above leave the switch with break instead of
    // returning, so dictionary, depth and in-progress mark are unwound in every case.
    current_ = std::move(saved);
    --depth_;
    inProgress_.erase(key);
    return failed() ? 0 : uid;
}

// The reference points into uidObjects_, and a later call may resize that vector, so use or copy
// the result before encoding anything else.
const TPArchiveUIDRef& TPKeyedArchiver::uidObject(uint64_t uid) {
    // UIDs are immutable: one object per index serves every reference.
    if (uid >= uidObjects_.size()) uidObjects_.resize(std::max<size_t>(uid + 1, objects_->count()));
    if (!uidObjects_[uid]) uidObjects_[uid] = TPArchiveUID::create(uid);
    return uidObjects_[uid];
}

bool TPKeyedArchiver::checkKey(std::string_view key) {
    if (failed()) return false;
    // current_ is set only while an object's contents are being encoded; without it there is no
    // dictionary to write the field to.
    if (!current_) {
        failWithError("coder called outside encodeWithCoder");
        return false;
    }
    if (key.empty() || key.front() == '$' || !TPIsValidUTF8(key)) {
        failWithError("invalid archive key " + quoted(key));
        return false;
    }
    return true;
}

// Stores the value itself under the key, not a UID. The number and bytes readers expect this
// inline form, whereas a number passed to encodeObject becomes a reference and is read back with
// decodeObjectForKey.
void TPKeyedArchiver::put(std::string_view key, TPObjectRef value) {
    if (!checkKey(key)) return;
    if (!value) {
        failWithError("value for key " + quoted(key) + " cannot be stored");
        return;
    }
    current_->set(key, std::move(value));
}

void TPKeyedArchiver::encodeObject(const TPObjectRef& object, std::string_view key) {
    if (!checkKey(key)) return;
    TPDictionaryRef dict = current_;  // encoding the object moves current_ temporarily
    // A null object gives UID 0 without failing, so the key is still written and later decodes as
    // none.
    uint64_t uid = encodeObjectReference(object);
    if (failed()) return;
    dict->set(key, uidObject(uid));
}

void TPKeyedArchiver::encodeString(std::string_view utf8, std::string_view key) {
    auto s = TPStr(utf8);
    if (!s) {
        failWithError("string for key " + quoted(key) + " is not valid UTF-8");
        return;
    }
    encodeObject(s, key);
}

void TPKeyedArchiver::encodeBool(bool value, std::string_view key) { put(key, TPBoolean::create(value)); }
void TPKeyedArchiver::encodeInt32(int32_t value, std::string_view key) { put(key, TPNumber::createInt32(value)); }
void TPKeyedArchiver::encodeInt64(int64_t value, std::string_view key) { put(key, TPNumber::createInt64(value)); }
void TPKeyedArchiver::encodeDouble(double value, std::string_view key) { put(key, TPNumber::createDouble(value)); }
void TPKeyedArchiver::encodeFloat(float value, std::string_view key) { put(key, TPNumber::createFloat(value)); }
void TPKeyedArchiver::encodeBytes(const void* bytes, size_t length, std::string_view key) {
    // A null pointer with length 0 is accepted and stored as empty data; only a null pointer with
    // a non-zero length is an error.
    if (!bytes && length) {
        failWithError("no bytes for key " + quoted(key));
        return;
    }
    put(key, TPData::create(bytes, length));
}

// ---------------------------------------------------------------------------
// Unarchiver

void TPKeyedUnarchiver::registerClass(const std::string& className, TPKeyedDecoder decoder) {
    if (isBuiltInClassName(className)) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An empty function removes the registration, after which objects of that class fail to
    // decode.
    if (decoder)
        r.decoders[className] = std::move(decoder);
    else
        r.decoders.erase(className);
}

void TPKeyedUnarchiver::failWithError(std::string message) {
    if (error_.empty()) error_ = message.empty() ? "decoding failed" : std::move(message);
}

// Sorts and removes duplicates so that equal sets share one index: {"TPString", "TPArray",
// "TPString"} becomes {"TPArray", "TPString"}. The search starts at 1 because index 0 means
// unchecked; an empty list gets an index of its own and allows nothing.
uint32_t TPKeyedUnarchiver::internList(const std::vector<std::string>& classes) {
    std::vector<std::string> sorted(classes);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (size_t i = 1; i < lists_.size(); ++i)
        if (lists_[i] == sorted) return static_cast<uint32_t>(i);
    // Lists are only ever added, so the indexes kept in list_, builtWith_ and the decodedUnder_
    // keys stay valid for the whole decode.
    lists_.push_back(std::move(sorted));
    return static_cast<uint32_t>(lists_.size() - 1);
}

bool TPKeyedUnarchiver::isAllowed(const std::string& className) const {
    if (list_ == kUnchecked) return true;
    const auto& l = lists_[list_];
    // Relies on the order internList gives each list.
    return std::binary_search(l.begin(), l.end(), className);
}

// Whether an object checked against list `a` also passes list `b`.
bool TPKeyedUnarchiver::listWithin(uint32_t a, uint32_t b) const {
    if (a == b || b == kUnchecked) return true;
    if (a == kUnchecked) return false;
    // Both lists are sorted, as std::includes requires. An object checked against {"TPArray"} also
    // passes {"TPArray", "TPString"}, but not the other way round.
    return std::includes(lists_[b].begin(), lists_[b].end(), lists_[a].begin(), lists_[a].end());
}

TPObjectRef TPKeyedUnarchiver::unarchivedObjectFromPlist(const TPObjectRef& archive,
                                                         const std::vector<std::string>* allowedClasses,
                                                         std::string* errorOut, const TPValueTreeLimits& limits) {
    auto fail = [errorOut](std::string message) -> TPObjectRef {
        if (errorOut) *errorOut = std::move(message);
        return nullptr;
    };
    auto dict = TPCast<TPDictionary>(archive);
    if (!dict) return fail("archive is not a dictionary");
    auto archiver = dict->getAs<TPString>("$archiver");
    if (!archiver || archiver->str() != kArchiverName) return fail("archive has no \"$archiver\" \"TPKeyedArchiver\"");
    auto version = dict->getAs<TPNumber>("$version");
    if (!version || version->int64Value() != kArchiveVersion) return fail("archive has an unsupported \"$version\"");
    auto top = dict->getAs<TPDictionary>("$top");
    if (!top) return fail("archive has no \"$top\" dictionary");
    TPObjectRef rootRef = top->get("root");
    if (!rootRef) return fail("archive has no root object");
    auto objects = dict->getAs<TPArray>("$objects");
    if (!objects) return fail("archive \"$objects\" is not an array");
    // Element 0 must be the placeholder, because decodeIndex treats UID 0 as none without looking
    // at the table.
    auto first = TPCast<TPString>(objects->at(0));
    if (!first || first->str() != "$null") return fail("archive \"$objects\" does not start with \"$null\"");

    TPKeyedUnarchiver u;
    // Points into the array held by the local objects reference, which is declared before u and so
    // outlives it.
    u.objects_ = &objects->items();
    u.decoded_.resize(u.objects_->size());
    u.state_.assign(u.objects_->size(), State::NotDecoded);
    u.builtWith_.assign(u.objects_->size(), kUnchecked);
    u.sizes_.assign(u.objects_->size(), TPValueTreeSize{});
    u.treeLimits_ = limits;
    // Must come before the first internList call, which would otherwise return 0 and turn the
    // caller's list into unchecked decoding.
    u.lists_.emplace_back();  // index 0: unchecked
    if (allowedClasses) {
        u.secure_ = true;
        u.list_ = u.internList(*allowedClasses);
    }
    TPObjectRef root = u.decodeReference(rootRef, "root object");
    // A null root can mean a failure or a reference to UID 0, so the error is tested first to
    // report the right cause.
    if (u.failed()) return fail(u.error_);
    if (!root) return fail("archive root object is none");
    return root;
}

// Adds to the innermost object being built, or to the root total when there is none. Limits are
// tested at every level, so a subtree that is too large stops the decode before its parents are
// finished.
bool TPKeyedUnarchiver::chargeTree(const TPValueTreeSize& size) {
    TPValueTreeSize& into = building_.empty() ? rootSize_ : building_.back();
    into.add(size);
    if (into.within(treeLimits_)) return true;
    failWithError("archive " + into.overLimitText(treeLimits_));
    return false;
}

// Null means either none or failure, so callers that must tell them apart check failed()
// afterwards. The text in what is used only for the error message.
TPObjectRef TPKeyedUnarchiver::decodeReference(const TPObjectRef& reference, const std::string& what) {
    if (failed()) return nullptr;
    auto uid = TPCast<TPArchiveUID>(reference);
    if (!uid) {
        failWithError(what + " is not an object reference");
        return nullptr;
    }
    return decodeIndex(uid->value());
}

TPObjectRef TPKeyedUnarchiver::decodeIndex(uint64_t index) {
    if (failed() || index == 0) return nullptr;  // UID 0 is "$null": none
    const auto& objects = *objects_;
    if (index >= objects.size()) {
        failWithError("object reference " + std::to_string(index) + " out of range (" +
                      std::to_string(objects.size()) + " objects)");
        return nullptr;
    }
    // Meeting an object whose contents are still being built means its references lead back to it,
    // and there is no finished object to return yet.
    if (state_[index] == State::Decoding) {
        failWithError("object " + std::to_string(index) + " refers to itself while it is being decoded");
        return nullptr;
    }
    // A built object is shared when everything in it passed checks at least
    // as strict as the current ones; otherwise it is decoded again.
    const uint64_t memoKey = (index << 32) | list_;
    if (state_[index] == State::Decoded) {
        // A shared object costs its whole subtree again.
        if (listWithin(builtWith_[index], list_)) return chargeTree(sizes_[index]) ? decoded_[index] : nullptr;
        // The first build was checked against a list that does not cover the current one, but a
        // repeat decode under exactly this list may already exist.
        auto again = decodedUnder_.find(memoKey);
        if (again != decodedUnder_.end()) return chargeTree(sizes_[index]) ? again->second : nullptr;
    }
    const bool redecoding = state_[index] == State::Decoded;

    const TPObjectRef& stored = objects[index];
    TPObjectRef result;
    if (isLeafKind(stored->typeID())) {
        std::string name = stored->className();
        if (!isAllowed(name)) {
            failWithError("decoding of class " + quoted(name) + " is not allowed");
            return nullptr;
        }
        // A leaf's state never becomes Decoded, so every reference to it comes through here again
        // and is checked against the list active at that moment.
        result = stored;  // leaves are immutable
        sizes_[index] = TPValueLeafSize(*stored);
        if (!chargeTree(sizes_[index])) return nullptr;
    } else if (auto dict = TPCast<TPDictionary>(stored)) {
        if (depth_ >= kTPKeyedArchiveMaxDepth) {
            failWithError("archive nests deeper than " + std::to_string(kTPKeyedArchiveMaxDepth) + " levels");
            return nullptr;
        }
        state_[index] = State::Decoding;
        ++depth_;
        // Gives this object its own running total, to which everything decoded inside buildObject
        // is added.
        building_.push_back(TPValueTreeSize{1, 0});
        result = buildObject(index, dict);
        const TPValueTreeSize built = building_.back();
        // Popped before the charge below so that the total goes to the parent and not to itself.
        // If a child of size S is referred to twice, its parent is charged 2S.
        building_.pop_back();
        --depth_;
        if (!failed()) {
            sizes_[index] = built;
            chargeTree(built);
        }
        // Leaves the Decoding state even on failure. An object that was built before stays
        // Decoded, since its first result is still in decoded_.
        state_[index] = redecoding ? State::Decoded : State::NotDecoded;
        if (!failed()) state_[index] = State::Decoded;
    } else {
        failWithError("object " + std::to_string(index) + " is not a valid archive object (" + stored->className() +
                      ")");
        return nullptr;
    }
    if (failed()) return nullptr;
    // A repeat decode is filed under its own list, leaving the first result and the list it was
    // checked against as a matching pair.
    if (redecoding) {
        decodedUnder_.emplace(memoKey, result);
    } else {
        decoded_[index] = result;
        builtWith_[index] = list_;
    }
    return result;
}

bool TPKeyedUnarchiver::uidArray(const TPDictionaryRef& dict, const char* key, const std::string& className,
                                 std::vector<TPObjectRef>& out) {
    auto array = dict->getAs<TPArray>(key);
    if (!array) {
        failWithError(className + " has no " + quoted(key) + " array");
        return false;
    }
    out.reserve(array->count());
    for (const auto& ref : array->items()) {
        TPObjectRef item = decodeReference(ref, std::string("element of ") + className);
        // Tested before the null check below, because a failed element is null as well and should
        // keep its own message.
        if (failed()) return false;
        if (!item) {
            failWithError(className + " holds a none element");
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

// Reads the class name, checks it against the active list, and only then builds the object or
// calls a decoder. Contents are decoded through decodeReference, so this function and decodeIndex
// call each other recursively.
TPObjectRef TPKeyedUnarchiver::buildObject(uint64_t index, const TPDictionaryRef& dict) {
    const std::string where = "object " + std::to_string(index);
    auto classUID = dict->getAs<TPArchiveUID>("$class");
    if (!classUID) {
        failWithError(where + " has no \"$class\" reference");
        return nullptr;
    }
    // The descriptor is read straight from the table, not through decodeIndex, so it is neither
    // checked against the list nor counted in the size. UID 0 ends in the error below, because
    // "$null" is a string and not a dictionary. Only "$classname" is used here.
    auto descriptor = classUID->value() < objects_->size() ? TPCast<TPDictionary>((*objects_)[classUID->value()])
                                                            : nullptr;
    auto nameValue = descriptor ? descriptor->getAs<TPString>("$classname") : nullptr;
    if (!nameValue) {
        failWithError("\"$class\" of " + where + " is not a class descriptor");
        return nullptr;
    }
    const std::string& className = nameValue->str();
    if (!isAllowed(className)) {
        failWithError("decoding of class " + quoted(className) + " is not allowed");
        return nullptr;
    }

    TPDictionaryRef saved = std::move(current_);
    current_ = dict;
    TPObjectRef result;
    if (className == "TPArray") {
        std::vector<TPObjectRef> items;
        if (uidArray(dict, "TP.objects", className, items)) result = TPArray::create(std::move(items));
    } else if (className == "TPSet") {
        std::vector<TPObjectRef> items;
        if (uidArray(dict, "TP.objects", className, items)) {
            auto set = TPSet::create();
            for (auto& item : items) set->add(std::move(item));
            result = set;
        }
    } else if (className == "TPDictionary") {
        std::vector<TPObjectRef> values;
        std::vector<TPObjectRef> keys;
        // Keys can only be strings: they are checked for that, not against
        // the caller's list.
        uint32_t outer = list_;
        // This applies in plain decoding too. The string cast further down depends on it, as it
        // keeps any other kind of object out of keys.
        list_ = internList({"TPString"});
        bool ok = uidArray(dict, "TP.keys", className, keys);
        list_ = outer;
        if (ok && uidArray(dict, "TP.objects", className, values)) {
            if (keys.size() != values.size()) {
                failWithError("TPDictionary has " + std::to_string(keys.size()) + " keys and " +
                              std::to_string(values.size()) + " values");
            } else {
                auto out = TPDictionary::create();
                out->reserve(keys.size());
                for (size_t i = 0; i < keys.size(); ++i)
                    out->set(static_cast<const TPString&>(*keys[i]).str(), std::move(values[i]));
                result = out;
            }
        }
    } else if (className == "TPUUID") {
        auto bytes = dict->getAs<TPData>("TP.uuidbytes");
        // The length is checked first because the copy below reads exactly 16 bytes.
        if (!bytes || bytes->length() != 16) {
            failWithError("TPUUID has no 16-byte \"TP.uuidbytes\"");
        } else {
            TPUUID::Bytes b;
            std::copy(bytes->bytes(), bytes->bytes() + 16, b.begin());
            result = TPUUID::create(b);
        }
    } else if (className == "TPNull") {
        result = TPNull::null();
    } else if (className == "TPError") {
        auto domain = dict->getAs<TPString>("TP.domain");
        auto code = dict->getAs<TPNumber>("TP.code");
        if (!domain || !code) {
            failWithError("TPError has no \"TP.domain\" string or \"TP.code\" number");
        } else {
            TPDictionaryRef userInfo;
            if (TPObjectRef ref = dict->get("TP.userInfo")) {
                uint32_t outer = list_;
                // Replaces the caller's list, so a caller that allows only "TPError" can still
                // receive errors with ordinary user info.
                list_ = internList(userInfoClasses());
                TPObjectRef info = decodeReference(ref, "TPError user info");
                list_ = outer;
                userInfo = TPCast<TPDictionary>(info);
                if (info && !userInfo) failWithError("TPError user info is not a dictionary");
            }
            if (!failed()) result = TPError::create(domain->str(), static_cast<long>(code->int64Value()), userInfo);
        }
    } else if (isBuiltInClassName(className)) {
        failWithError("class " + quoted(className) + " is not stored as an object");
    } else if (TPKeyedDecoder decoder = lookupDecoder(className)) {
        result = decoder(*this);
        if (!failed() && !result) failWithError("decoder for class " + quoted(className) + " returned no object");
        // A decoder may return an object of another class, which must then be allowed as well. The
        // line above has already failed the decode for a null result, so the test of failed() also
        // protects this dereference.
        if (!failed() && result->className() != className && !isAllowed(result->className()))
            failWithError("decoder for class " + quoted(className) + " made a disallowed " +
                          quoted(result->className()));
    } else {
        failWithError("class " + quoted(className) + " is not registered for decoding");
    }
    current_ = std::move(saved);
    return failed() ? nullptr : result;
}

TPObjectRef TPKeyedUnarchiver::valueForKey(std::string_view key) const {
    // Keys starting with '$' read as missing, so a decoder cannot see archive entries such as
    // "$class".
    if (!current_ || key.empty() || key.front() == '$') return nullptr;
    return current_->get(key);
}

// True also for a key that holds UID 0, for which decodeObjectForKey returns null; this is how a
// stored none differs from a missing key.
bool TPKeyedUnarchiver::containsValueForKey(std::string_view key) const { return valueForKey(key) != nullptr; }

TPObjectRef TPKeyedUnarchiver::decodeObjectForKey(std::string_view key) {
    if (failed()) return nullptr;
    TPObjectRef value = valueForKey(key);
    if (!value) return nullptr;
    return decodeReference(value, "value for key " + quoted(key));
}

TPObjectRef TPKeyedUnarchiver::decodeObjectOfClassesForKey(const std::vector<std::string>& classes,
                                                           std::string_view key) {
    if (failed()) return nullptr;
    TPObjectRef value = valueForKey(key);
    if (!value) return nullptr;
    uint32_t outer = list_;
    // Applies to nested objects as well: {"TPArray"} alone rejects an array of strings, which
    // needs {"TPArray", "TPString"}. Dictionary keys are exempt, as they are checked separately.
    list_ = internList(classes);
    TPObjectRef object = decodeReference(value, "value for key " + quoted(key));
    // Restored after a failure too, so the enclosing object's later fields go back to their own
    // list.
    list_ = outer;
    return object;
}

// Leaves boolOut untouched unless a boolean is found, so callers must initialize it. The returned
// pointer is not owned: it stays usable because the dictionary in current_ still holds the number.
const TPNumber* TPKeyedUnarchiver::numberForKey(std::string_view key, bool* boolOut) {
    if (failed()) return nullptr;
    TPObjectRef value = valueForKey(key);
    if (!value) return nullptr;
    if (auto* b = TPCastRaw<TPBoolean>(value.get())) {
        *boolOut = b->value();
        return nullptr;
    }
    if (auto* n = TPCastRaw<TPNumber>(value.get())) return n;
    failWithError("value for key " + quoted(key) + " is not a number");
    return nullptr;
}

bool TPKeyedUnarchiver::decodeBoolForKey(std::string_view key) {
    bool b = false;
    const TPNumber* n = numberForKey(key, &b);
    // A number counts as true when it is not zero, so 0.5 gives true; for a missing key b is still
    // false.
    return n ? n->doubleValue() != 0 : b;
}

int32_t TPKeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
    // Going through uint32_t drops the high bits: 4294967301, which is 2^32 + 5, decodes as 5.
    return static_cast<int32_t>(static_cast<uint32_t>(decodeInt64ForKey(key)));
}

int64_t TPKeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
    bool b = false;
    const TPNumber* n = numberForKey(key, &b);
    return n ? n->int64Value() : (b ? 1 : 0);
}

double TPKeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
    bool b = false;
    const TPNumber* n = numberForKey(key, &b);
    return n ? n->doubleValue() : (b ? 1.0 : 0.0);
}

float TPKeyedUnarchiver::decodeFloatForKey(std::string_view key) {
    double d = decodeDoubleForKey(key);
    // Out-of-range reals become infinities rather than an undefined cast.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and arrives here, where the conversion keeps it NaN.
    return static_cast<float>(d);
}

const uint8_t* TPKeyedUnarchiver::decodeBytesForKey(std::string_view key, size_t* lengthOut) {
    if (lengthOut) *lengthOut = 0;
    if (failed()) return nullptr;
    TPObjectRef value = valueForKey(key);
    if (!value) return nullptr;
    auto* data = TPCastRaw<TPData>(value.get());
    if (!data) {
        failWithError("value for key " + quoted(key) + " is not data");
        return nullptr;
    }
    if (lengthOut) *lengthOut = data->length();
    // A non-null pointer even for empty data, so that "present" is visible.
    static const uint8_t kEmpty = 0;
    // The pointer refers to the data held by the archive dictionary, so the caller must copy bytes
    // it wants to keep after the decode.
    return data->length() ? data->bytes() : &kEmpty;
}
