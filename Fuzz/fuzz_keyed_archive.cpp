// Plain and secure keyed-archive decoding of arbitrary bytes. Decoding must
// fail cleanly (saying why) or produce an object that archives again, whose
// archive decodes to an equal object. Equal leaves may come back shared (the
// binary writer stores equal values once), so the archive bytes are compared
// from the second trip on, when sharing no longer changes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/fuzz_plist_roundtrip_compare.h"
#include "System/Archive/TPKeyedArchive.h"

namespace {

// A registered class so that custom decoders are reached as well.
class FuzzPoint final : public TPObject, public TPCoding {
public:
    double x = 0;
    int64_t n = 0;
    bool flag = false;
    TPObjectRef child;
    std::string className() const override { return "FuzzPoint"; }
    std::string archiveClassName() const override { return "FuzzPoint"; }
    bool isEqual(const TPObject& other) const override {
        const auto* p = dynamic_cast<const FuzzPoint*>(&other);
        return p && (p->x == x || (p->x != p->x && x != x)) && p->n == n && p->flag == flag &&
               TPFuzzSameValue(p->child, child);
    }
    void encodeWithCoder(TPKeyedArchiver& c) const override {
        c.encodeDouble(x, "x");
        c.encodeInt64(n, "n");
        c.encodeBool(flag, "b");
        c.encodeObject(child, "child");
    }
};

void registerOnce() {
    static bool done = [] {
        TPKeyedUnarchiver::registerClass("FuzzPoint", [](TPKeyedUnarchiver& c) -> TPObjectRef {
            // Keys the input may add steer the decoder into its other
            // outcomes: a failure without a message, no object, an object
            // of another class (refused when secure decoding does not allow
            // it). Reserved and empty keys are never present.
            if (c.containsValueForKey("fail")) {
                c.failWithError("");
                return nullptr;
            }
            if (c.containsValueForKey("none")) return nullptr;
            if (c.containsValueForKey("other")) return TPData::create("x", 1);
            if (c.decodeObjectForKey("") || c.decodeObjectForKey("$class") || c.containsValueForKey("$class"))
                std::abort();
            c.decodeBytesForKey("bytes", nullptr);
            auto p = std::make_shared<FuzzPoint>();
            p->x = c.decodeDoubleForKey("x");
            p->n = c.decodeInt64ForKey("n");
            c.decodeInt32ForKey("i");
            c.decodeFloatForKey("f");
            p->flag = c.decodeBoolForKey("b");
            if (c.containsValueForKey("list"))
                c.decodeObjectOfClassesForKey({"TPArray", "TPNumber"}, "list");
            size_t n = 0;
            c.decodeBytesForKey("bytes", &n);
            c.decodeObjectOfClassForKey<TPString>("TPString", "name");
            p->child = c.decodeObjectForKey("child");
            return p;
        });
        return true;
    }();
    (void)done;
}

[[noreturn]] void fail(const char* what, const std::string& error) {
    std::fprintf(stderr, "keyed archive round trip failed: %s: %s\n", what, error.c_str());
    std::abort();
}

void roundTrip(const TPObjectRef& object, const std::vector<std::string>* allowed) {
    std::vector<uint8_t> first;
    std::string error;
    if (!TPKeyedArchiver::archivedData(object, first, &error)) fail("archive", error);
    TPObjectRef again = allowed ? TPKeyedUnarchiver::unarchivedObjectOfClasses(*allowed, first.data(), first.size(), &error)
                                : TPKeyedUnarchiver::unarchivedObject(first.data(), first.size(), &error);
    if (!again) fail("decode of our archive", error);
    if (!TPFuzzSameValue(object, again)) fail("value changed", object->description());
    std::vector<uint8_t> second, third;
    if (!TPKeyedArchiver::archivedData(again, second, &error)) fail("second archive", error);
    TPObjectRef last = allowed ? TPKeyedUnarchiver::unarchivedObjectOfClasses(*allowed, second.data(), second.size(), &error)
                               : TPKeyedUnarchiver::unarchivedObject(second.data(), second.size(), &error);
    if (!last || !TPKeyedArchiver::archivedData(last, third, &error)) fail("third trip", error);
    if (third != second) fail("archive is not stable", object->description());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerOnce();
    std::string error;
    TPObjectRef plain = TPKeyedUnarchiver::unarchivedObject(data, size, &error);
    if (plain)
        roundTrip(plain, nullptr);
    else if (error.empty())
        std::abort();
    static const std::vector<std::string> allowed = {"TPDictionary", "TPArray", "TPString", "TPNumber",
                                                     "FuzzPoint"};
    error.clear();
    TPObjectRef secure = TPKeyedUnarchiver::unarchivedObjectOfClasses(allowed, data, size, &error);
    if (secure)
        roundTrip(secure, &allowed);
    else if (error.empty())
        std::abort();
    return 0;
}
