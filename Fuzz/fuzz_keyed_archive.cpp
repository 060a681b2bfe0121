// Plain and secure keyed-archive decoding of arbitrary bytes. Decoding must
// fail cleanly or produce an object that archives again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Archive/TPKeyedArchive.h"

namespace {

// A registered class so that custom decoders are reached as well.
class FuzzPoint final : public TPObject, public TPCoding {
public:
    double x = 0;
    TPObjectRef child;
    std::string className() const override { return "FuzzPoint"; }
    std::string archiveClassName() const override { return "FuzzPoint"; }
    void encodeWithCoder(TPKeyedArchiver& c) const override {
        c.encodeDouble(x, "x");
        c.encodeObject(child, "child");
    }
};

void registerOnce() {
    static bool done = [] {
        TPKeyedUnarchiver::registerClass("FuzzPoint", [](TPKeyedUnarchiver& c) -> TPObjectRef {
            auto p = std::make_shared<FuzzPoint>();
            p->x = c.decodeDoubleForKey("x");
            c.decodeInt32ForKey("i");
            c.decodeFloatForKey("f");
            c.decodeBoolForKey("b");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerOnce();
    std::string error;
    TPObjectRef plain = TPKeyedUnarchiver::unarchivedObject(data, size, &error);
    if (plain) {
        std::vector<uint8_t> again;
        TPKeyedArchiver::archivedData(plain, again, &error);
    }
    static const std::vector<std::string> allowed = {"TPDictionary", "TPArray", "TPString", "TPNumber",
                                                     "FuzzPoint"};
    TPKeyedUnarchiver::unarchivedObjectOfClasses(allowed, data, size, &error);
    return 0;
}
