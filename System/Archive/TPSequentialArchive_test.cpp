/*
 * Writes values, reads the bytes back and compares them, then feeds truncated and hand-built input
 * to the reader. Pair plays the part of a class outside the built-in set, and its decoder is
 * registered by the round-trip test. Failures are recognised by a fragment of the error text, so
 * those fragments must survive any rewording of the messages.
 */
#include "System/Archive/TPSequentialArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A custom class that writes its fields into the same stream.
class Pair final : public TPObject, public TPSequentialCoding {
public:
    double x = 0;
    TPObjectRef tag;
    std::string className() const override { return "SeqPair"; }
    std::string sequentialClassName() const override { return "SeqPair"; }
    // The codes and their order must match the decoder registered in the round-trip test. The
    // result can be dropped because the archiver remembers a failure and writeObject checks for it
    // afterwards.
    void encodeWithSequentialCoder(TPSequentialArchiver& c) const override { c.encodeValuesOfTypes("d@", &x, &tag); }
};

TEST(SequentialArchiveTest, RoundTripsEveryTypeCode) {
    TPSequentialUnarchiver::registerClass("SeqPair", [](TPSequentialUnarchiver& c) -> TPObjectRef {
        auto p = std::make_shared<Pair>();
        // Returning null after a failed read keeps the original error, since readObject adds its
        // own message only when nothing has failed yet.
        if (!c.decodeValuesOfTypes("d@", &p->x, &p->tag)) return nullptr;
        return p;
    });
    const double d = -1.0 / 3;
    const float f = 2.5f;
    // Extreme values show that the sign and every bit survive; UINT64_MAX, for one, would not pass
    // through a double unchanged.
    const int32_t i = INT32_MIN;
    const uint32_t I = UINT32_MAX;
    const int64_t q = INT64_MIN;
    const uint64_t Q = UINT64_MAX;
    const int16_t s = -2;
    const uint16_t S = 65535;
    const int8_t c = -128;
    // A bool shares the code 'c' with int8, hence the "cc" that ends the type string below.
    const bool flag = true;
    const uint8_t C = 200;
    const char* text = "na\xC3\xAFve";
    const char* none = nullptr;
    auto dict = TPDictionary::create();
    // The data literal is a zero byte followed by 'x'. Its length of 2 is passed explicitly, so
    // the test shows that a zero byte does not end the data.
    dict->set("a", TPArray::create({TPNumber::createInt16(-3), TPNumber::createUInt64(UINT64_MAX),
                                    TPNumber::createFloat(0.5f), TPData::create("\0x", 2), TPDate::create(9.5),
                                    TPBoolean::falseValue(), TPNull::null(), TPUUID::create()}));
    auto set = TPSet::create();
    set->add(TPStr("m"));
    dict->set("s", set);
    auto pair = std::make_shared<Pair>();
    pair->x = 7;
    pair->tag = TPStr("t");
    // The code '@' matches only TPObjectRef itself, so the dictionary and the Pair are converted
    // before their addresses are passed.
    const TPObjectRef object = dict, nothing, custom = pair;

    TPSequentialArchiver w;
    ASSERT_TRUE(w.encodeValuesOfTypes("dfiIqQsScc", &d, &f, &i, &I, &q, &Q, &s, &S, &c, &flag));
    ASSERT_TRUE(w.encodeValueOfType("C", &C));
    ASSERT_TRUE(w.encodeValuesOfTypes("**@@@", &text, &none, &object, &nothing, &custom));
    auto bytes = w.data();
    ASSERT_FALSE(bytes.empty()) << w.error();

    double d2;
    float f2;
    int32_t i2;
    uint32_t I2;
    int64_t q2;
    uint64_t Q2;
    int16_t s2;
    uint16_t S2;
    int8_t c2;
    bool flag2;
    uint8_t C2;
    // none2 and nothing2 start with contents, so the later checks prove that reading a null string
    // or a none object really overwrites them.
    std::string text2, none2 = "x";
    TPObjectRef object2, nothing2 = object, custom2;
    TPSequentialUnarchiver r(bytes.data(), bytes.size());
    ASSERT_TRUE(r.decodeValuesOfTypes("dfiIqQsScc", &d2, &f2, &i2, &I2, &q2, &Q2, &s2, &S2, &c2, &flag2))
        << r.error();
    ASSERT_TRUE(r.decodeValueOfType("C", &C2)) << r.error();
    ASSERT_TRUE(r.decodeValuesOfTypes("**@@@", &text2, &none2, &object2, &nothing2, &custom2)) << r.error();
    // The reader must have consumed exactly what the writer produced, with no bytes left over.
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(d2, d);
    EXPECT_EQ(f2, f);
    EXPECT_EQ(i2, i);
    EXPECT_EQ(I2, I);
    EXPECT_EQ(q2, q);
    EXPECT_EQ(Q2, Q);
    EXPECT_EQ(s2, s);
    EXPECT_EQ(S2, S);
    EXPECT_EQ(c2, c);
    EXPECT_EQ(flag2, flag);
    EXPECT_EQ(C2, C);
    EXPECT_EQ(text2, text);
    EXPECT_EQ(none2, "");
    ASSERT_TRUE(object2);
    EXPECT_TRUE(object2->isEqual(*object)) << object2->description();
    EXPECT_FALSE(nothing2);
    auto pair2 = std::dynamic_pointer_cast<Pair>(custom2);
    ASSERT_TRUE(pair2);
    EXPECT_EQ(pair2->x, 7);
    EXPECT_TRUE(TPEqual(pair2->tag, pair->tag));
}

TEST(SequentialArchiveTest, IsLittleEndianWithAHeader) {
    // Four different bytes make the order visible: after the 5-byte header and the code, the
    // lowest byte, 4, comes first.
    const uint32_t v = 0x01020304;
    TPSequentialArchiver w;
    ASSERT_TRUE(w.encodeValueOfType("I", &v));
    EXPECT_EQ(w.data(), (std::vector<uint8_t>{'T', 'P', 'S', 'A', 1, 'I', 4, 3, 2, 1}));
}

TEST(SequentialArchiveTest, TypeMismatchFailsWithoutTouchingOutputs) {
    const double d = 1.5;
    const int32_t i = 3;
    TPSequentialArchiver w;
    ASSERT_TRUE(w.encodeValuesOfTypes("di", &d, &i));
    auto bytes = w.data();

    {
        // Each block builds a new reader, because a failed one cannot be used again.
        TPSequentialUnarchiver r(bytes.data(), bytes.size());
        int64_t out = 42;  // asks "q" where "d" is stored
        EXPECT_FALSE(r.decodeValueOfType("q", &out));
        EXPECT_EQ(out, 42);
        EXPECT_NE(r.error().find("expected type code 'q', found 'd'"), std::string::npos) << r.error();
        double later = 0;
        EXPECT_FALSE(r.decodeValueOfType("d", &later));  // the failure sticks
    }
    {
        TPSequentialUnarchiver r(bytes.data(), bytes.size());
        // Here the code does match the stored 'd', but it is rejected against int32_t before any
        // byte is read.
        int32_t out = 42;  // a code that does not fit the output's C++ type
        EXPECT_FALSE(r.decodeValueOfType("d", &out));
        EXPECT_EQ(out, 42);
    }
    {
        TPSequentialUnarchiver r(bytes.data(), bytes.size());
        double a;
        // One code for two pointers is refused by the count check, so a is not written.
        EXPECT_FALSE(r.decodeValuesOfTypes("d", &a, &a));
    }
    TPSequentialArchiver bad;
    EXPECT_FALSE(bad.encodeValueOfType("i", &d));
    EXPECT_FALSE(bad.encodeValueOfType("dd", &d));
    // The header was already in the buffer, yet data() returns nothing after a failure.
    EXPECT_TRUE(bad.data().empty());
}

TEST(SequentialArchiveTest, TruncationAndBadInputFailCleanly) {
    const double d = 1.5;
    auto list = TPArray::create({TPStr("abc"), TPData::create("xyz", 3), TPDictionary::create()});
    const TPObjectRef object = list;
    TPSequentialArchiver w;
    ASSERT_TRUE(w.encodeValuesOfTypes("d@", &d, &object));
    auto bytes = w.data();
    // Every proper prefix fails, none crashes.
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        TPSequentialUnarchiver r(bytes.data(), n);
        double d2 = 0;
        TPObjectRef o;
        EXPECT_FALSE(r.decodeValuesOfTypes("d@", &d2, &o));
        EXPECT_FALSE(r.error().empty());
    }

    // The body is taken by value, so the 5 header bytes can be inserted in front of it and the
    // result returned.
    auto header = [](std::vector<uint8_t> body) {
        const uint8_t magic[] = {'T', 'P', 'S', 'A', 1};
        body.insert(body.begin(), std::begin(magic), std::end(magic));
        return body;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // The 7, 8 and 3 after '@' are class name lengths as little-endian uint32 values. The huge
    // counts and lengths must be refused by comparison with the few bytes left, before memory is
    // reserved for them.
    const std::vector<Case> cases = {
        {"bad magic", {'X', 'P', 'S', 'A', 1}, "not a sequential archive"},
        {"bad version", {'T', 'P', 'S', 'A', 9}, "version"},
        {"huge array count", header({'@', 7, 0, 0, 0, 'T', 'P', 'A', 'r', 'r', 'a', 'y', 0xff, 0xff, 0xff, 0xff}),
         "truncated"},
        {"huge string length", header({'@', 8, 0, 0, 0, 'T', 'P', 'S', 't', 'r', 'i', 'n', 'g', 0xff, 0xff, 0xff, 0x7f}),
         "truncated"},
        {"bad UTF-8", header({'@', 8, 0, 0, 0, 'T', 'P', 'S', 't', 'r', 'i', 'n', 'g', 1, 0, 0, 0, 0xff}), "UTF-8"},
        {"unknown class", header({'@', 3, 0, 0, 0, 'Z', 'Z', 'Z'}), "not registered"},
        {"bad number kind",
         header({'@', 8, 0, 0, 0, 'T', 'P', 'N', 'u', 'm', 'b', 'e', 'r', 9, 0, 0, 0, 0, 0, 0, 0, 0}),
         "number kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPSequentialUnarchiver r(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(r.decodeObject());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }

    // Deep nesting is bounded in both directions.
    TPObjectRef deep = TPStr("x");
    // Each pass wraps the previous object in a new array, giving 600 arrays around one string,
    // which has to exceed the depth limit.
    for (int i = 0; i < 600; ++i) deep = TPArray::create({deep});
    TPSequentialArchiver dw;
    EXPECT_FALSE(dw.encodeObject(deep));
    // One '@' is enough, because nested elements carry no code of their own.
    std::vector<uint8_t> nested = header({'@'});
    // The nested bytes are built by hand because the archiver refuses such depth. Each level is 15
    // bytes: a 4-byte name length, the 7 letters and a count of 1, whose single element is the
    // next level. The depth error must come long before the input runs out.
    for (int i = 0; i < 10000; ++i)
        nested.insert(nested.end(), {7, 0, 0, 0, 'T', 'P', 'A', 'r', 'r', 'a', 'y', 1, 0, 0, 0});
    TPSequentialUnarchiver dr(nested.data(), nested.size());
    EXPECT_FALSE(dr.decodeObject());
    EXPECT_NE(dr.error().find("too deeply"), std::string::npos) << dr.error();
}

}  // namespace
