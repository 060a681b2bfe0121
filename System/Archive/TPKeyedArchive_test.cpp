// Keyed archive: graph <-> archive dictionary value. The byte layer has its
// own tests in TPKeyedArchiveData_test.cpp.
#include "System/Archive/TPKeyedArchive.h"

#include <gtest/gtest.h>

#include <functional>

#include "System/Value/TPError.h"

namespace {

// A small archivable class with every primitive field kind and two object
// fields (one decoded with a class list of its own).
class TestPoint final : public TPObject, public TPCoding {
public:
    int32_t i32 = 0;
    int64_t i64 = 0;
    double d = 0;
    float f = 0;
    bool flag = false;
    std::vector<uint8_t> bytes;
    TPStringRef name;
    // Decoded without a class list of its own, unlike name.
    TPObjectRef child;

    std::string className() const override { return "TestPoint"; }
    std::string archiveClassName() const override { return "TestPoint"; }
    // The keys here must match those in decode. A mismatch raises no error, because a missing key
    // simply reads as zero or none.
    void encodeWithCoder(TPKeyedArchiver& coder) const override {
        coder.encodeInt32(i32, "kTestPointCodingKeyI32");
        coder.encodeInt64(i64, "kTestPointCodingKeyI64");
        coder.encodeDouble(d, "kTestPointCodingKeyD");
        coder.encodeFloat(f, "kTestPointCodingKeyF");
        coder.encodeBool(flag, "kTestPointCodingKeyFlag");
        coder.encodeBytes(bytes.data(), bytes.size(), "kTestPointCodingKeyBytes");
        coder.encodeObject(name, "kTestPointCodingKeyName");
        coder.encodeObject(child, "kTestPointCodingKeyChild");
    }
    // Registered for the class name by SetUpTestSuite; the unarchiver calls it for each archived
    // TestPoint. Returning null makes the whole unarchive fail.
    static TPObjectRef decode(TPKeyedUnarchiver& coder) {
        auto p = std::make_shared<TestPoint>();
        p->i32 = coder.decodeInt32ForKey("kTestPointCodingKeyI32");
        p->i64 = coder.decodeInt64ForKey("kTestPointCodingKeyI64");
        p->d = coder.decodeDoubleForKey("kTestPointCodingKeyD");
        p->f = coder.decodeFloatForKey("kTestPointCodingKeyF");
        p->flag = coder.decodeBoolForKey("kTestPointCodingKeyFlag");
        size_t n = 0;
        const uint8_t* b = coder.decodeBytesForKey("kTestPointCodingKeyBytes", &n);
        // Copies the bytes, so the object does not depend on how long the decoder's buffer lives.
        // With the key missing, b is null and the vector stays empty.
        if (b) p->bytes.assign(b, b + n);
        // This field brings its own class list of just TPString. That list admits the name even
        // when the caller allows only TestPoint, and it refuses other classes even when the caller
        // gave no list.
        p->name = coder.decodeObjectOfClassForKey<TPString>("TPString", "kTestPointCodingKeyName");
        p->child = coder.decodeObjectForKey("kTestPointCodingKeyChild");
        // encodeWithCoder does not write this key, so ordinary archives read false here. The
        // "decoder refuses" case sets it by hand to reach the null return.
        if (coder.decodeBoolForKey("kTestPointCodingKeyRefuse")) return nullptr;
        return p;
    }
};

// An object of the value model that cannot be archived.
class Unarchivable final : public TPObject {
public:
    // The archiver quotes this name in the error that ArchivingRefusesWhatCannotBeRestored looks
    // for. The class does not implement TPCoding, so it has no encode method to call.
    std::string className() const override { return "Unarchivable"; }
};

// Shared helpers for going from graph to archive dictionary and back. Tests that damage an archive
// call archive, edit the result in place and then call decode; the others use roundTrip.
class KeyedArchiveTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Without the registration, every archive that
    // holds a TestPoint would fail with "is not registered".
    static void SetUpTestSuite() { TPKeyedUnarchiver::registerClass("TestPoint", &TestPoint::decode); }

    // A failure is recorded but does not stop the test, so a caller that dereferences the result
    // needs an ASSERT of its own.
    static TPDictionaryRef archive(const TPObjectRef& root) {
        std::string error;
        auto plist = TPKeyedArchiver::archivedPlist(root, &error);
        EXPECT_TRUE(plist) << error;
        return plist;
    }
    // Passing null for allowed decodes without a top-level class list. The message is collected in
    // a fresh string and copied out on success too, so text from an earlier call cannot satisfy a
    // later check.
    static TPObjectRef decode(const TPObjectRef& plist, const std::vector<std::string>* allowed = nullptr,
                              std::string* errorOut = nullptr) {
        std::string e;
        auto out = TPKeyedUnarchiver::unarchivedObjectFromPlist(plist, allowed, &e);
        if (errorOut) *errorOut = e;
        return out;
    }
    // Hands back the archive's own array and not a copy. Tests rely on this: what they append or
    // change here is seen by the next decode.
    static TPArrayRef objectsOf(const TPDictionaryRef& plist) { return plist->getAs<TPArray>("$objects"); }
    static TPObjectRef roundTrip(const TPObjectRef& root) {
        std::string error;
        auto out = decode(archive(root), nullptr, &error);
        EXPECT_TRUE(out) << error;
        return out;
    }
};

// Builds a dictionary that covers the leaf kinds, nested and empty containers, a set, and errors
// with and without user info. The values sit at edges where a lossy encoding would break the
// equality check.
TPDictionaryRef everyLeafKind() {
    auto inner = TPDictionary::create();
    inner->set("s", TPStr("h\xC3\xA9llo"));
    inner->set("i16", TPNumber::createInt16(-7));
    inner->set("i32", TPNumber::createInt32(-70000));
    inner->set("i64", TPNumber::createInt64(INT64_MIN));
    // Does not fit a signed 64-bit integer; kept as one, it would come back as -1.
    inner->set("u64", TPNumber::createUInt64(UINT64_MAX));
    // A negative power of two is exact in binary, so comparing for equality is sound.
    inner->set("dbl", TPNumber::createDouble(-0.125));
    inner->set("t", TPBoolean::trueValue());
    inner->set("f", TPBoolean::falseValue());
    inner->set("data", TPData::create("\0\1\2", 3));
    // Zero-length data built from a null pointer must come back as an empty value, not as a
    // missing entry.
    inner->set("empty", TPData::create(nullptr, 0));
    inner->set("date", TPDate::create(123456.5));
    auto set = TPSet::create();
    set->add(TPStr("a"));
    set->add(TPNumber::createInt32(1));
    auto userInfo = TPDictionary::create();
    userInfo->set("why", TPStr("because"));
    auto root = TPDictionary::create();
    root->set("inner", inner);
    root->set("list", TPArray::create({TPStr("x"), TPArray::create(), TPDictionary::create(), TPNull::null()}));
    root->set("set", set);
    root->set("uuid", TPUUID::createFromString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"));
    root->set("error", TPError::create("kTPErrorDomain", 17, userInfo));
    root->set("plainError", TPError::create("d", -1));
    return root;
}

TEST_F(KeyedArchiveTest, RoundTripsNestedContainersWithEveryLeafKind) {
    auto root = everyLeafKind();
    auto plist = archive(root);
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->getAs<TPString>("$archiver")->str(), "TPKeyedArchiver");
    EXPECT_EQ(plist->getAs<TPNumber>("$version")->int64Value(), 100000);
    auto objects = objectsOf(plist);
    // Slot 0 is reserved for this marker, which is why UID 0 means "none" everywhere else in these
    // tests.
    EXPECT_EQ(TPCast<TPString>(objects->at(0))->str(), "$null");
    auto rootUID = plist->getAs<TPDictionary>("$top")->getAs<TPArchiveUID>("root");
    ASSERT_TRUE(rootUID);
    // A UID is an index into $objects. The root is found in two steps: $top gives the UID, and the
    // UID gives the entry.
    auto rootDict = TPCast<TPDictionary>(objects->at(rootUID->value()));
    ASSERT_TRUE(rootDict);
    EXPECT_TRUE(rootDict->getAs<TPArray>("TP.keys"));
    // An archived container does not carry its class name itself. Its $class UID leads to a
    // separate descriptor entry, which holds the name.
    auto classDesc = TPCast<TPDictionary>(objects->at(rootDict->getAs<TPArchiveUID>("$class")->value()));
    EXPECT_EQ(classDesc->getAs<TPString>("$classname")->str(), "TPDictionary");

    auto out = roundTrip(root);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isEqual(*root)) << out->description();
    // A plain leaf as the root works as well.
    auto leaf = roundTrip(TPStr("alone"));
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(leaf->isEqual(*TPStr("alone")));
}

TEST_F(KeyedArchiveTest, SharedReferencesAreArchivedOnceAndDecodeToOneObject) {
    auto shared = TPDictionary::create();
    shared->set("k", TPStr("v"));
    auto root = TPArray::create({shared, shared, TPArray::create({shared})});
    auto plist = archive(root);
    // Counts entries with "TP.keys", the mark of an archived dictionary. Descriptors and arrays
    // are dictionaries in the archive too, but lack that key, so they are not counted.
    size_t dictionaries = 0;
    for (const auto& o : objectsOf(plist)->items()) {
        auto d = TPCast<TPDictionary>(o);
        if (d && d->contains("TP.keys")) ++dictionaries;
    }
    // Three references to the dictionary, one of them a level deeper, must lead to a single entry.
    EXPECT_EQ(dictionaries, 1u);

    auto out = TPCast<TPArray>(decode(plist));
    ASSERT_TRUE(out);
    // Compares addresses, not contents: three equal copies would pass isEqual but would have lost
    // the sharing.
    EXPECT_EQ(out->at(0).get(), out->at(1).get());
    EXPECT_EQ(out->at(0).get(), TPCast<TPArray>(out->at(2))->at(0).get());
}

TEST_F(KeyedArchiveTest, CustomClassRoundTripsAndMissingKeysReadAsZero) {
    auto p = std::make_shared<TestPoint>();
    p->i32 = -5;
    p->i64 = INT64_MAX;
    // This value and the float below are exact in binary, so the equality checks after the round
    // trip need no tolerance.
    p->d = 51.5;
    p->f = 0.25f;
    p->flag = true;
    p->bytes = {1, 2, 3};
    p->name = TPStr("home");
    auto other = std::make_shared<TestPoint>();
    other->i32 = 9;
    // Puts a second custom object inside the first, referenced twice, so nested decoding and
    // sharing are covered for custom classes as well.
    p->child = TPArray::create({other, other});

    auto q = std::dynamic_pointer_cast<TestPoint>(roundTrip(p));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->i32, -5);
    EXPECT_EQ(q->i64, INT64_MAX);
    EXPECT_EQ(q->d, 51.5);
    EXPECT_EQ(q->f, 0.25f);
    EXPECT_TRUE(q->flag);
    EXPECT_EQ(q->bytes, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(q->name);
    EXPECT_EQ(q->name->str(), "home");
    auto kids = TPCast<TPArray>(q->child);
    ASSERT_TRUE(kids);
    EXPECT_EQ(kids->at(0).get(), kids->at(1).get());
    EXPECT_EQ(std::dynamic_pointer_cast<TestPoint>(kids->at(0))->i32, 9);

    // Strip every field: the decoder sees zeros and none.
    auto plist = archive(p);
    // Both the outer point and the one inside child hold these keys, so both are stripped. Their
    // $class entries stay, which is what still lets them decode. Removing keys changes d, not the
    // array being iterated.
    for (const auto& o : objectsOf(plist)->items()) {
        auto d = TPCast<TPDictionary>(o);
        if (!d || !d->contains("kTestPointCodingKeyI32")) continue;
        for (const char* k : {"kTestPointCodingKeyI32", "kTestPointCodingKeyI64", "kTestPointCodingKeyD",
                              "kTestPointCodingKeyF", "kTestPointCodingKeyFlag", "kTestPointCodingKeyBytes",
                              "kTestPointCodingKeyName", "kTestPointCodingKeyChild"})
            d->remove(k);
    }
    auto z = std::dynamic_pointer_cast<TestPoint>(decode(plist));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->i32, 0);
    EXPECT_EQ(z->i64, 0);
    EXPECT_EQ(z->d, 0.0);
    EXPECT_EQ(z->f, 0.0f);
    EXPECT_FALSE(z->flag);
    EXPECT_TRUE(z->bytes.empty());
    EXPECT_FALSE(z->name);
    EXPECT_FALSE(z->child);
}

TEST_F(KeyedArchiveTest, Int32KeepsLowBitsOfWiderIntegers) {
    auto p = std::make_shared<TestPoint>();
    auto plist = archive(p);
    // The wide number is planted in the archive by hand, because the i32 field itself cannot hold
    // it.
    for (const auto& o : objectsOf(plist)->items())
        if (auto d = TPCast<TPDictionary>(o); d && d->contains("kTestPointCodingKeyI32"))
            d->set("kTestPointCodingKeyI32", TPNumber::createInt64(0x1FFFFFFFEll));
    auto q = std::dynamic_pointer_cast<TestPoint>(decode(plist));
    ASSERT_TRUE(q);
    // 0x1FFFFFFFE needs 33 bits. Dropping the top one leaves 0xFFFFFFFE, which is -2 as a signed
    // 32-bit value.
    EXPECT_EQ(q->i32, -2);
}

TEST_F(KeyedArchiveTest, SecureDecodingAcceptsTheAllowedGraph) {
    auto root = TPDictionary::create();
    root->set("a", TPArray::create({TPStr("s"), TPNumber::createInt32(3)}));
    // The list has to name the containers as well as the leaves, since each class met in the graph
    // is checked.
    const std::vector<std::string> allowed = {"TPDictionary", "TPArray", "TPString", "TPNumber"};
    std::string error;
    auto out = decode(archive(root), &allowed, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_TRUE(out->isEqual(*root));

    // A custom class's own class list admits its field's class.
    auto p = std::make_shared<TestPoint>();
    p->name = TPStr("n");
    const std::vector<std::string> pointOnly = {"TestPoint"};
    ASSERT_TRUE(decode(archive(p), &pointOnly, &error)) << error;
}

TEST_F(KeyedArchiveTest, SecureDecodingRejectsADisallowedClassAnywhere) {
    auto point = std::make_shared<TestPoint>();
    // The child field has no list of its own, so its data is checked against the caller's list,
    // which in the matching case holds only TestPoint.
    auto withPointField = std::make_shared<TestPoint>();
    withPointField->child = TPData::create("x", 1);
    // One graph with the list it is decoded under. The rejected field names the class that the
    // error must quote.
    struct Case {
        const char* name;
        std::function<TPObjectRef()> graph;
        std::vector<std::string> allowed;
        const char* rejected;
    };
    const std::vector<Case> cases = {
        {"data deep inside", [] {
             auto d = TPDictionary::create();
             d->set("n", TPNumber::createInt32(1));
             // The data sits two containers below the root, and every other class in this graph is
             // allowed, so only TPData can cause the refusal.
             d->set("deep", TPArray::create({TPDictionary::create(), TPData::create("x", 1)}));
             return d;
         },
         {"TPDictionary", "TPString", "TPNumber", "TPArray"}, "TPData"},
        {"root class", [] { return TPSet::create(); }, {"TPArray"}, "TPSet"},
        {"custom class in array", [point] { return TPArray::create({point}); }, {"TPArray", "TPString"},
         "TestPoint"},
        {"field outside the top list", [withPointField] { return withPointField; }, {"TestPoint"}, "TPData"},
        {"boolean leaf", [] { return TPArray::create({TPBoolean::trueValue()}); }, {"TPArray"}, "TPBoolean"},
        {"uuid", [] { return TPArray::create({TPUUID::create()}); }, {"TPArray"}, "TPUUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(decode(archive(c.graph()), &c.allowed, &error));
        // The closing quote is part of the match, so a longer class name with the same ending or a
        // different rejected class does not pass by accident.
        EXPECT_NE(error.find(std::string("\"") + c.rejected + "\" is not allowed"), std::string::npos) << error;
    }
}

TEST_F(KeyedArchiveTest, FieldClassListIsEnforcedWithoutABadCast) {
    // The point's name field holds a number: the typed decode fails the
    // whole unarchive instead of handing back a wrong type.
    auto p = std::make_shared<TestPoint>();
    p->name = TPStr("n");
    auto plist = archive(p);
    auto objects = objectsOf(plist);
    // Iterate over a copy: appending to the array invalidates its storage.
    const std::vector<TPObjectRef> items = objects->items();
    for (const auto& o : items) {
        auto d = TPCast<TPDictionary>(o);
        if (!d || !d->contains("kTestPointCodingKeyName")) continue;
        // Read before the append, because the old count is the index the new entry gets: with
        // entries 0 to 4, the count is 5 and the number lands in slot 5.
        auto numberUID = objects->count();
        objects->append(TPNumber::createInt32(4));
        d->set("kTestPointCodingKeyName", TPArchiveUID::create(numberUID));
    }
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        // TPNumber is allowed here at the top, so a refusal can only come from the name field's
        // own list. The same error is expected with no top list at all.
        const std::vector<std::string> all = {"TestPoint", "TPNumber", "TPString"};
        std::string error;
        EXPECT_FALSE(decode(plist, secure ? &all : nullptr, &error));
        EXPECT_NE(error.find("\"TPNumber\" is not allowed"), std::string::npos) << error;
    }
}

TEST_F(KeyedArchiveTest, AnObjectCheckedUnderAWiderListIsCheckedAgain) {
    // The same data object is a point's field (where the top list allows it)
    // and an element of the root array (where TPData is not allowed).
    auto data = TPData::create("x", 1);
    auto p = std::make_shared<TestPoint>();
    p->child = data;
    // This list admits TPData both in the field and in the root array, so the decode below
    // succeeds. The refusal is tested with DataHolder further down.
    const std::vector<std::string> allowed = {"TPArray", "TestPoint", "TPData"};
    std::string error;
    ASSERT_TRUE(decode(archive(TPArray::create({p, data})), &allowed, &error)) << error;

    // Through a field list that admits data, then at the top, where it is not.
    class DataHolder final : public TPObject, public TPCoding {
    public:
        TPObjectRef payload;
        std::string className() const override { return "DataHolder"; }
        std::string archiveClassName() const override { return "DataHolder"; }
        void encodeWithCoder(TPKeyedArchiver& c) const override { c.encodeObject(payload, "p"); }
    };
    TPKeyedUnarchiver::registerClass("DataHolder", [](TPKeyedUnarchiver& c) -> TPObjectRef {
        auto h = std::make_shared<DataHolder>();
        // The list must name TPArray and TPData, because the payload used below is an array with
        // data inside and the field's list covers the contents too.
        h->payload = c.decodeObjectOfClassesForKey({"TPArray", "TPData"}, "p");
        return h;
    });
    auto holder = std::make_shared<DataHolder>();
    // The same array becomes the holder's payload and the second root element, so the archive
    // holds it once and both places refer to that entry.
    auto inner = TPArray::create({data});
    holder->payload = inner;
    // TPData is absent here, while the holder's field admits it. If an object already decoded
    // under the field's list were handed out again without a new check, the data would slip
    // through in the root array.
    const std::vector<std::string> top = {"TPArray", "DataHolder"};
    EXPECT_FALSE(decode(archive(TPArray::create({holder, inner})), &top, &error));
    EXPECT_NE(error.find("\"TPData\" is not allowed"), std::string::npos) << error;
}

// Mutations of a valid archive that must each fail cleanly.
TEST_F(KeyedArchiveTest, MalformedArchivesFailWithAClearError) {
    // Builds a fresh archive on each call, so one case's damage cannot reach the next. It holds
    // one dictionary, one array, one TestPoint and one UUID, which makes each lookup by class name
    // unambiguous.
    auto valid = [&] {
        auto p = std::make_shared<TestPoint>();
        p->name = TPStr("n");
        auto root = TPDictionary::create();
        root->set("list", TPArray::create({TPStr("a"), p}));
        root->set("uuid", TPUUID::create());
        return archive(root);
    };
    // Index of the first object dictionary whose class is `name`.
    auto findClass = [](const TPDictionaryRef& plist, const std::string& name) -> TPDictionaryRef {
        auto objects = plist->getAs<TPArray>("$objects");
        for (const auto& o : objects->items()) {
            auto d = TPCast<TPDictionary>(o);
            // Entries without a $class UID, such as strings, are passed over.
            auto c = d ? d->getAs<TPArchiveUID>("$class") : nullptr;
            if (!c) continue;
            auto desc = TPCast<TPDictionary>(objects->at(c->value()));
            if (desc && desc->getAs<TPString>("$classname")->str() == name) return d;
        }
        // The mutations use the result without a null check, so they may ask only for classes that
        // the valid archive contains.
        return nullptr;
    };
    // Gives the index of an entry, which is the value a UID needs to refer to it. Entries are
    // compared by address, so two with equal contents are not confused.
    auto uidOf = [](const TPDictionaryRef& plist, const TPDictionaryRef& d) -> uint64_t {
        const auto& items = plist->getAs<TPArray>("$objects")->items();
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].get() == d.get()) return i;
        // Slot 0 is the "$null" entry, so this value doubles as "not found".
        return 0;
    };
    // One way to damage a valid archive, with a fragment of the message that must come back. The
    // fragment ties each case to its own check, so failing for another reason does not count.
    struct Case {
        const char* name;
        std::function<void(const TPDictionaryRef&)> mutate;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"UID out of range",
         [&](const TPDictionaryRef& a) {
             // 1u << 30 is 1073741824, far beyond the few entries of this archive. The next case
             // uses the largest 64-bit value, where index arithmetic could wrap.
             findClass(a, "TPArray")->getAs<TPArray>("TP.objects")->append(TPArchiveUID::create(1u << 30));
         },
         "out of range"},
        {"UID maximum", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->set("TP.objects", TPArray::create({TPArchiveUID::create(UINT64_MAX)})); },
         "out of range"},
        {"$top missing", [](const TPDictionaryRef& a) { a->remove("$top"); }, "\"$top\""},
        {"root missing", [](const TPDictionaryRef& a) { a->getAs<TPDictionary>("$top")->remove("root"); }, "no root"},
        {"root not a UID", [](const TPDictionaryRef& a) { a->getAs<TPDictionary>("$top")->set("root", TPNumber::createInt32(1)); },
         "not an object reference"},
        {"root is none", [](const TPDictionaryRef& a) { a->getAs<TPDictionary>("$top")->set("root", TPArchiveUID::create(0)); },
         "root object is none"},
        {"$objects not an array", [](const TPDictionaryRef& a) { a->set("$objects", TPDictionary::create()); }, "not an array"},
        {"$objects without $null", [](const TPDictionaryRef& a) { a->getAs<TPArray>("$objects")->removeAt(0); }, "$null"},
        {"wrong archiver", [](const TPDictionaryRef& a) { a->set("$archiver", TPStr("Other")); }, "$archiver"},
        {"$class not a UID", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->set("$class", TPStr("TPArray")); },
         "no \"$class\""},
        {"$class to a string", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->set("$class", TPArchiveUID::create(0)); },
         "not a class descriptor"},
        {"$class out of range",
         [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->set("$class", TPArchiveUID::create(99999)); },
         "not a class descriptor"},
        {"$class to a dict without $classname",
         [&](const TPDictionaryRef& a) {
             auto arr = findClass(a, "TPArray");
             // The UUID entry is a dictionary like a real descriptor but has no $classname, so
             // testing only for a dictionary would let it through.
             arr->set("$class", TPArchiveUID::create(uidOf(a, findClass(a, "TPUUID"))));
         },
         "not a class descriptor"},
        {"array refers to itself",
         [&](const TPDictionaryRef& a) {
             auto arr = findClass(a, "TPArray");
             // The array becomes its own last element, the shortest possible cycle.
             arr->getAs<TPArray>("TP.objects")->append(TPArchiveUID::create(uidOf(a, arr)));
         },
         "refers to itself"},
        {"cycle through two containers",
         [&](const TPDictionaryRef& a) {
             auto root = findClass(a, "TPDictionary");
             // The root dictionary already holds this array, so a reference back to the root
             // closes a loop over two objects.
             findClass(a, "TPArray")->getAs<TPArray>("TP.objects")->append(TPArchiveUID::create(uidOf(a, root)));
         },
         "refers to itself"},
        {"custom object refers to itself",
         [&](const TPDictionaryRef& a) {
             auto p = findClass(a, "TestPoint");
             // Reaches the cycle through a custom decoder: the point is still being decoded when
             // decodeObjectForKey asks for it again.
             p->set("kTestPointCodingKeyChild", TPArchiveUID::create(uidOf(a, p)));
         },
         "refers to itself"},
        {"unregistered class",
         [&](const TPDictionaryRef& a) {
             // Must come before the renaming below, since findClass searches by the very name that
             // is replaced. The change is made in the descriptor, not in the point.
             auto p = findClass(a, "TestPoint");
             auto objects = a->getAs<TPArray>("$objects");
             TPCast<TPDictionary>(objects->at(p->getAs<TPArchiveUID>("$class")->value()))
                 ->set("$classname", TPStr("NoSuchClass"));
         },
         "\"NoSuchClass\" is not registered"},
        {"leaf class stored as object",
         [&](const TPDictionaryRef& a) {
             auto p = findClass(a, "TestPoint");
             auto objects = a->getAs<TPArray>("$objects");
             // Strings stand directly in $objects, so a dictionary entry that claims to be a
             // TPString has to be refused although the class itself is known.
             TPCast<TPDictionary>(objects->at(p->getAs<TPArchiveUID>("$class")->value()))
                 ->set("$classname", TPStr("TPString"));
         },
         "not stored as an object"},
        {"dictionary key not a string",
         [&](const TPDictionaryRef& a) {
             auto d = findClass(a, "TPDictionary");
             auto keys = d->getAs<TPArray>("TP.keys");
             // Removing one key and inserting another keeps the number of keys equal to the number
             // of values. Otherwise the count check could answer before the key's type is looked
             // at.
             keys->removeAt(0);
             keys->insert(0, TPArchiveUID::create(uidOf(a, findClass(a, "TPUUID"))));
         },
         "\"TPUUID\" is not allowed"},
        {"keys and values differ in count",
         [&](const TPDictionaryRef& a) { findClass(a, "TPDictionary")->getAs<TPArray>("TP.keys")->removeAt(0); }, "keys and"},
        {"none element", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->getAs<TPArray>("TP.objects")->append(TPArchiveUID::create(0)); },
         "none element"},
        {"element not a UID", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->getAs<TPArray>("TP.objects")->append(TPStr("x")); },
         "not an object reference"},
        {"TP.objects missing", [&](const TPDictionaryRef& a) { findClass(a, "TPArray")->remove("TP.objects"); }, "\"TP.objects\""},
        {"short uuid", [&](const TPDictionaryRef& a) { findClass(a, "TPUUID")->set("TP.uuidbytes", TPData::create("ab", 2)); },
         "16-byte"},
        {"array inline in $objects",
         [&](const TPDictionaryRef& a) {
             auto objects = a->getAs<TPArray>("$objects");
             // The reference is added first, while count() still equals the index that the next
             // append fills.
             findClass(a, "TPArray")->getAs<TPArray>("TP.objects")->append(TPArchiveUID::create(objects->count()));
             // A bare array is not an archived array, which would be a dictionary with $class and
             // "TP.objects".
             objects->append(TPArray::create());
         },
         "not a valid archive object"},
        {"number field holds a string",
         [&](const TPDictionaryRef& a) { findClass(a, "TestPoint")->set("kTestPointCodingKeyD", TPStr("1.5")); }, "not a number"},
        {"bytes field holds a number",
         [&](const TPDictionaryRef& a) { findClass(a, "TestPoint")->set("kTestPointCodingKeyBytes", TPNumber::createInt32(1)); },
         "not data"},
        {"decoder refuses",
         [&](const TPDictionaryRef& a) { findClass(a, "TestPoint")->set("kTestPointCodingKeyRefuse", TPBoolean::trueValue()); },
         "returned no object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plist = valid();
        // Decoding before the damage proves that the archive was good, so the failure afterwards
        // comes from the mutation alone.
        ASSERT_TRUE(decode(plist));
        c.mutate(plist);
        std::string error;
        EXPECT_FALSE(decode(plist, nullptr, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    // An archive must be a dictionary; another value type or null has to fail as well. Only the
    // failure is checked here, not the text.
    EXPECT_FALSE(decode(TPArray::create(), nullptr, &error));
    EXPECT_FALSE(decode(nullptr, nullptr, &error));
}

// Builds an archive by hand: a chain of `depth` arrays, each holding the next.
TPDictionaryRef deepChain(size_t depth) {
    // The nesting exists only as UIDs in a flat list, so even 10000 levels are built and freed
    // without deep recursion. Writing the archive by hand also avoids the archiver, which refuses
    // such depth.
    auto objects = TPArray::create({TPStr("$null")});
    auto desc = TPDictionary::create();
    desc->set("$classname", TPStr("TPArray"));
    desc->set("$classes", TPArray::create({TPStr("TPArray")}));
    objects->append(desc);  // 1
    for (size_t i = 0; i < depth; ++i) {
        auto a = TPDictionary::create();
        a->set("$class", TPArchiveUID::create(1));
        auto items = TPArray::create();
        // Array i sits in slot i + 2, so the next one is at i + 3. With a depth of 3 the arrays
        // fill slots 2, 3 and 4: the first refers to 3, the second to 4, and the last stays empty.
        if (i + 1 < depth) items->append(TPArchiveUID::create(i + 3));
        a->set("TP.objects", items);
        objects->append(a);  // i + 2
    }
    auto top = TPDictionary::create();
    // The first array is the root, so depth must be at least 1; with 0, slot 2 would not exist.
    top->set("root", TPArchiveUID::create(2));
    auto archive = TPDictionary::create();
    archive->set("$archiver", TPStr("TPKeyedArchiver"));
    archive->set("$version", TPNumber::createInt64(100000));
    archive->set("$top", top);
    archive->set("$objects", objects);
    return archive;
}

TEST_F(KeyedArchiveTest, DeepNestingFailsCleanlyAndSharedFanOutIsMemoised) {
    std::string error;
    EXPECT_TRUE(decode(deepChain(kTPKeyedArchiveMaxDepth), nullptr, &error)) << error;
    // Tests both sides of the limit: the line above accepts exactly the maximum, and here one
    // level more must fail. The expected text also fixes the maximum at 512. The 10000-level chain
    // shows that the refusal comes as an error even far beyond it.
    for (size_t depth : {kTPKeyedArchiveMaxDepth + 1, size_t(10000)}) {
        SCOPED_TRACE(depth);
        EXPECT_FALSE(decode(deepChain(depth), nullptr, &error));
        EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
    }

    // A 16-level diamond: each level's array holds the next level twice.
    // Without memoisation this is 2^16 decodes (deeper ones exceed the tree
    // limits and are refused, see TPValueTree_test.cpp).
    TPObjectRef level = TPStr("bottom");
    // Makes 16 arrays around one string, 17 distinct objects, yet 65536 paths lead down to the
    // string.
    for (int i = 0; i < 16; ++i) level = TPArray::create({level, level});
    auto out = roundTrip(level);
    ASSERT_TRUE(out);
    auto top = TPCast<TPArray>(out);
    // Equal addresses show that the two references of the top array led to one decoded object.
    EXPECT_EQ(top->at(0).get(), top->at(1).get());

    // Huge fan-out of one shared object.
    auto leaf = TPDictionary::create();
    // All 200000 elements point to the same empty dictionary, so the archive needs one entry for
    // it and 200000 references.
    std::vector<TPObjectRef> many(200000, leaf);
    auto wide = TPCast<TPArray>(roundTrip(TPArray::create(many)));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->count(), many.size());
}

TEST_F(KeyedArchiveTest, ArchivingRefusesWhatCannotBeRestored) {
    std::string error;
    auto cyclic = TPArray::create();
    auto holder = TPArray::create({cyclic});
    // Closes the loop: holder contains cyclic, and cyclic now contains holder.
    cyclic->append(holder);
    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(holder, &error));
    EXPECT_NE(error.find("refers to itself"), std::string::npos) << error;
    cyclic->removeAll();  // break the cycle so both arrays are freed

    // The object is wrapped in an array, so the refusal has to come up from an element and fail
    // the whole archive.
    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(TPArray::create({std::make_shared<Unarchivable>()}), &error));
    EXPECT_NE(error.find("\"Unarchivable\" cannot be archived"), std::string::npos) << error;

    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(nullptr, &error));
    // A UID is the archive's own reference type, and a plain reference cannot stand as the object
    // to be archived.
    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(TPArchiveUID::create(1), &error));

    class BadKey final : public TPObject, public TPCoding {
    public:
        std::string className() const override { return "BadKey"; }
        std::string archiveClassName() const override { return "BadKey"; }
        // "$class" is the key under which each archived object stores its descriptor's UID, so a
        // field of that name would collide with it.
        void encodeWithCoder(TPKeyedArchiver& c) const override { c.encodeInt32(1, "$class"); }
    };
    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(std::make_shared<BadKey>(), &error));
    EXPECT_NE(error.find("invalid archive key"), std::string::npos) << error;

    TPObjectRef deep = TPStr("x");
    // The <= gives one round more than the limit: i runs from 0 to 512, which wraps the string in
    // 513 arrays. The archiver must refuse this itself, since the unarchiver could not read the
    // result back.
    for (size_t i = 0; i <= kTPKeyedArchiveMaxDepth; ++i) deep = TPArray::create({deep});
    EXPECT_FALSE(TPKeyedArchiver::archivedPlist(deep, &error));
    EXPECT_NE(error.find("deeper than"), std::string::npos) << error;
}

}  // namespace
