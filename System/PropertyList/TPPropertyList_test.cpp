/*
 * Checks the property-list entry points from outside, by encoding values, decoding the result and
 * comparing. Two helpers carry most tests: one encodes and records a failure, the other decodes
 * and passes on the error text. Valid input comes from a sample value or small literals. Bad
 * binary input is put together byte by byte, so that each trailer field and table entry can be
 * wrong on its own, and bad XML is written out as text. Rejection tests look at the error as well
 * as the null result, and many of them require a certain phrase in it.
 */
#include "System/PropertyList/TPPropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// Goes through the raw-pointer overload, which passes no owner, so decoded data values hold copies
// and `bytes` may be a temporary. A caller that does not ask for the error still exercises the
// error path through `ignored`.
TPObjectRef decode(const std::vector<uint8_t>& bytes, std::string* errorOut = nullptr,
                   const TPPropertyListLimits& limits = {}, TPPropertyListFormat* format = nullptr) {
    std::string ignored;
    return TPPropertyListCreateWithData(bytes.data(), bytes.size(), format, errorOut ? errorOut : &ignored, limits);
}

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever `out` holds.
std::vector<uint8_t> encode(const TPObjectRef& value, TPPropertyListFormat format) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(TPPropertyListCreateData(value, format, out, &error)) << error;
    return out;
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

const char* formatName(TPPropertyListFormat f) { return f == TPPropertyListFormat::Binary ? "binary" : "XML"; }

const TPPropertyListFormat kFormats[] = {TPPropertyListFormat::Binary, TPPropertyListFormat::XML};

// A value holding every kind both formats carry.
TPDictionaryRef sampleValue() {
    // Each call builds a new tree, so a test that compares two calls compares contents and not the
    // same objects.
    auto dict = TPDictionary::create();
    // This key sorts after most of the others but is set first, so a codec that sorted its keys
    // would fail the order check in the round-trip test.
    dict->set("zeta first", TPStr("insertion order is kept"));
    dict->set("true", TPBoolean::create(true));
    dict->set("false", TPBoolean::create(false));
    dict->set("int16", TPNumber::createInt16(-300));
    dict->set("int32", TPNumber::createInt32(70000));
    dict->set("int64", TPNumber::createInt64(-(int64_t{1} << 40)));
    dict->set("uint64max", TPNumber::createUInt64(std::numeric_limits<uint64_t>::max()));
    dict->set("float", TPNumber::createFloat(0.1f));
    dict->set("double", TPNumber::createDouble(0.1));
    dict->set("subnormal", TPNumber::createDouble(std::numeric_limits<double>::denorm_min()));
    dict->set("nan", TPNumber::createDouble(std::numeric_limits<double>::quiet_NaN()));
    dict->set("inf", TPNumber::createDouble(std::numeric_limits<double>::infinity()));
    dict->set("-inf", TPNumber::createDouble(-std::numeric_limits<double>::infinity()));
    dict->set("date", TPDate::create(123456789.0));
    dict->set("date fraction", TPDate::create(0.1));
    dict->set("date before epoch", TPDate::create(-1e-9));
    dict->set("empty data", TPData::create(nullptr, 0));
    std::vector<uint8_t> big(100000);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats: 3,
    // 10, 17 and so on up to 255 at index 36, then 6 at index 37.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
    dict->set("large data", TPData::create(big));
    dict->set("unicode", TPStr("gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 <&> \r\n\t"));
    dict->set("empty string", TPStr(""));
    dict->set("uid", TPArchiveUID::create(42));
    auto array = TPArray::create();
    array->append(TPArray::create());
    array->append(TPDictionary::create());
    auto inner = TPDictionary::create();
    // "b" goes in before "a", so a nested dictionary is out of sorted order too.
    inner->set("b", TPNumber::createInt64(2));
    inner->set("a", TPNumber::createInt64(1));
    array->append(inner);
    dict->set("nested", array);
    // A length of 300 does not fit in a one-byte count, and the 70000 characters of the value do
    // not fit in a two-byte one.
    std::string longKey(300, 'k');
    dict->set(longKey, TPStr(std::string(70000, 'x')));
    return dict;
}

TEST(TPPropertyList, RoundTripsEveryKindInBothFormats) {
    auto value = sampleValue();
    for (auto format : kFormats) {
        SCOPED_TRACE(formatName(format));
        auto bytes = encode(value, format);
        // Left unset on purpose: the reader fills it in on success, and it is looked at only after
        // the result has been asserted.
        TPPropertyListFormat detected;
        std::string error;
        auto back = decode(bytes, &error, {}, &detected);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(detected, format);
        EXPECT_TRUE(value->isEqual(*back));
        auto dict = TPCast<TPDictionary>(back);
        ASSERT_TRUE(dict);
        // Order of insertion, not of keys.
        ASSERT_EQ(dict->count(), value->count());
        // The index is valid for both dictionaries only because the counts were asserted equal
        // just before.
        for (size_t i = 0; i < dict->count(); ++i) EXPECT_EQ(dict->entries()[i].first, value->entries()[i].first);
        // Exact values, beyond what isEqual distinguishes.
        EXPECT_EQ(dict->getAs<TPDate>("date fraction")->absoluteTime(), 0.1);
        EXPECT_EQ(dict->getAs<TPDate>("date before epoch")->absoluteTime(), -1e-9);
        EXPECT_TRUE(std::isnan(dict->getAs<TPNumber>("nan")->doubleValue()));
        EXPECT_EQ(dict->getAs<TPNumber>("uint64max")->uint64Value(), std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(dict->getAs<TPNumber>("uint64max")->kind(), TPNumber::Kind::UInt64);
        // The XML form of a UID is a dictionary with one key, so this shows that the reader turned
        // it back into a UID.
        EXPECT_TRUE(TPCast<TPArchiveUID>(dict->get("uid")));
        // Deterministic output.
        EXPECT_EQ(encode(back, format), bytes);
    }
}

// The binary writer works out the exact size first and fills a fresh buffer
// with one allocation: lengths and counts at each marker width, non-ASCII
// text (UTF-16, surrogate pairs) and wide references.
TEST(TPPropertyList, BinaryWriterFillsExactlyTheSizeItReserves) {
    struct Row {
        const char* name;
        TPObjectRef value;
    };
    // The numbers start at -3, so each list holds three negative integers followed by non-negative
    // ones. With 300 items there are 301 objects including the array, too many for one-byte
    // references; with 70000 items two bytes are not enough either.
    auto items = [](size_t n) {
        auto array = TPArray::create();
        for (size_t i = 0; i < n; ++i) array->append(TPNumber::createInt64(static_cast<int64_t>(i) - 3));
        return array;
    };
    // The lengths sit on both sides of each change in encoding. Up to 14 fits in the low half of
    // the marker, 15 needs a separate count, 256 needs a two-byte count and 65536 a four-byte one.
    std::vector<Row> rows = {
        {"every kind", sampleValue()},
        {"text of 14, 15, 255, 256 and 65536 characters",
         TPArray::create({TPStr(std::string(14, 'a')), TPStr(std::string(15, 'b')), TPStr(std::string(255, 'c')),
                          TPStr(std::string(256, 'd')), TPStr(std::string(65536, 'e'))})},
        {"non-ASCII text", TPArray::create({TPStr("Ã¼"), TPStr(std::string(20, 'x') + "ð"),
                                            TPStr("æ¥æ¬")})},
        {"data of 0, 15 and 300 bytes", TPArray::create({TPData::create(nullptr, 0),
                                                          TPData::create(std::vector<uint8_t>(15, 1)),
                                                          TPData::create(std::vector<uint8_t>(300, 2))})},
        {"300 integers (two-byte references)", items(300)},
        {"70000 integers (four-byte references)", items(70000)},
        {"a single integer", TPNumber::createUInt64(std::numeric_limits<uint64_t>::max())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop because a vector keeps its capacity when reused, which would
        // spoil the capacity check for the next row.
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(TPPropertyListCreateData(row.value, TPPropertyListFormat::Binary, bytes, &error)) << error;
        // A buffer that grew while it was being filled would normally end up with spare capacity.
        // Equality shows that the size worked out beforehand was neither too large nor too small.
        EXPECT_EQ(bytes.capacity(), bytes.size());
        auto back = decode(bytes, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(row.value->isEqual(*back));
    }
}

TEST(TPPropertyList, RealsAndDatesKeepTheirExactBits) {
    // Includes both zeros, the smallest subnormal (5e-324) with either sign, the smallest normal
    // double and fractions without a finite decimal form, where an XML writer with too few digits
    // would lose bits.
    const double values[] = {-0.0, 0.0, 1.0 / 3, -1.0 / 3, 5e-324, -5e-324, 2.2250738585072014e-308,
                             std::numeric_limits<double>::max(), 1e21, 123456789.123456789, -0.5, -86400.25};
    for (auto format : kFormats) {
        for (double v : values) {
            SCOPED_TRACE(std::string(formatName(format)) + " " + std::to_string(v));
            auto back = TPCast<TPNumber>(decode(encode(TPNumber::createDouble(v), format)));
            ASSERT_TRUE(back);
            double d = back->doubleValue();
            // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
            EXPECT_EQ(std::memcmp(&d, &v, sizeof d), 0);
            // Dates only where the XML form reaches (years 0 to 9999).
            if (std::fabs(v) < 3e11) {
                // Of the listed values only the largest double and 1e21 are skipped here; the
                // others lie within about four years of the start of 2001.
                auto date = TPCast<TPDate>(decode(encode(TPDate::create(v), format)));
                ASSERT_TRUE(date);
                EXPECT_EQ(date->absoluteTime(), v);
            }
        }
    }
}

TEST(TPPropertyList, IntegersKeepTheirValueAtEveryWidth) {
    struct Row {
        int64_t value;
        size_t binaryWidth;  // payload bytes after the marker
    };
    // The pairs 255 and 256, 65535 and 65536, 0xFFFFFFFF and 0x100000000 mark the points where the
    // payload doubles. Negative values take 8 bytes even when small, such as -32768, because the
    // format reads the 1, 2 and 4-byte forms as unsigned.
    const Row rows[] = {{0, 1},          {1, 1},          {255, 1},           {256, 2},
                        {65535, 2},      {65536, 4},      {0xFFFFFFFFll, 4},  {0x100000000ll, 8},
                        {INT64_MAX, 8},  {-1, 8},         {INT64_MIN, 8},     {-32768, 8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        auto number = TPNumber::createInt64(row.value);
        auto binary = encode(number, TPPropertyListFormat::Binary);
        // Header 8, marker 1, payload, one offset-table byte and trailer 32. For 255 that is 8 + 1
        // + 1 + 1 + 32 = 43 bytes, for 65536 it is 46.
        EXPECT_EQ(binary.size(), 8 + 1 + row.binaryWidth + 1 + 32);
        for (auto format : kFormats) {
            auto back = TPCast<TPNumber>(decode(encode(number, format)));
            ASSERT_TRUE(back);
            int64_t v;
            // The getter has to succeed as well: a number that came back in a kind that cannot
            // give an int64 would fail here and not in the comparison.
            ASSERT_TRUE(back->getInt64(v));
            EXPECT_EQ(v, row.value);
        }
    }
    // Above INT64_MAX: a 16-byte integer, read back as UInt64.
    const uint64_t big[] = {uint64_t{INT64_MAX} + 1, UINT64_MAX};
    for (uint64_t v : big) {
        auto binary = encode(TPNumber::createUInt64(v), TPPropertyListFormat::Binary);
        // The same sum with a 16-byte payload, 58 bytes in all. An 8-byte integer is read as
        // signed, so these values would come back negative in that form.
        EXPECT_EQ(binary.size(), 8 + 1 + 16 + 1 + 32);
        for (auto format : kFormats) {
            auto back = TPCast<TPNumber>(decode(encode(TPNumber::createUInt64(v), format)));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->kind(), TPNumber::Kind::UInt64);
            EXPECT_EQ(back->uint64Value(), v);
        }
    }
}

TEST(TPPropertyList, BinaryCarriesNullAndSetsXMLRefusesThem) {
    auto set = TPSet::create();
    set->add(TPStr("a"));
    set->add(TPNumber::createInt64(1));
    // Both members are kinds that XML has no element for, so one array serves the binary round
    // trip and the XML refusal below.
    auto array = TPArray::create({TPNull::null(), set});
    auto back = decode(encode(array, TPPropertyListFormat::Binary));
    ASSERT_TRUE(back);
    EXPECT_TRUE(array->isEqual(*back));
    // Asks for the kind itself, so that a set read back as an array is not accepted.
    EXPECT_TRUE(TPCast<TPSet>(TPCast<TPArray>(back)->at(1)));

    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(TPPropertyListCreateData(array, TPPropertyListFormat::XML, out, &error));
    EXPECT_FALSE(error.empty());
}

TEST(TPPropertyList, WritersRefuseWhatTheFormatsCannotCarry) {
    auto cyclic = TPArray::create();
    cyclic->append(TPStr("x"));
    auto inner = TPArray::create();
    cyclic->append(inner);
    // Closes the loop: `cyclic` holds `inner` and `inner` holds `cyclic`. Reference counting alone
    // would never free the pair, hence the removal at the end of the test.
    inner->append(cyclic);
    auto deep = TPArray::create();
    // Starts from one empty array and wraps it 600 times, giving 601 levels against a writer limit
    // of 512.
    for (int i = 0; i < 600; ++i) deep = TPArray::create({deep});
    struct Row {
        const char* name;
        TPObjectRef value;
        bool binaryFails, xmlFails;
    };
    // The first three rows fail in both formats. The rest fail only in XML: XML 1.0 does not allow
    // U+0001, NUL or U+FFFF in text, 1e12 seconds is more than 31,000 years after 2001, and NaN
    // has no calendar date. The strings with control characters are given an explicit length
    // because a plain C string would end at the NUL.
    const Row rows[] = {
        {"cycle", cyclic, true, true},
        {"too deep", deep, true, true},
        {"uuid", TPUUID::create(), true, true},
        {"control character", TPStr(std::string("a\x01", 2)), false, true},
        {"NUL", TPStr(std::string("a\0b", 3)), false, true},
        {"noncharacter U+FFFF", TPStr("\xEF\xBF\xBF"), false, true},
        {"date beyond year 9999", TPDate::create(1e12), false, true},
        {"NaN date", TPDate::create(std::nan("")), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_EQ(!TPPropertyListCreateData(row.value, TPPropertyListFormat::Binary, out, &error), row.binaryFails);
        EXPECT_EQ(!TPPropertyListCreateData(row.value, TPPropertyListFormat::XML, out, &error), row.xmlFails);
        // A successful call leaves `error` alone, so in the rows that fail only in XML the text
        // comes from the second call.
        if (row.binaryFails || row.xmlFails) {
            EXPECT_FALSE(error.empty());
        }
    }
    // Cycles in inner containers are cleaned up by the test, not leaked.
    inner->removeAll();
}

TEST(TPPropertyList, SharedContainersAreWrittenOnce) {
    // A 16-level diamond: each level holds the next one twice (within the
    // tree limits; deeper ones are refused, see TPValueTree_test.cpp).
    TPObjectRef level = TPStr("leaf");
    // Each pass puts the same reference in twice. Written in full, the tree would have 65536 leaf
    // strings; with sharing there are 17 objects: 16 arrays of 3 bytes, a string of 5 and 17 table
    // bytes, about 110 bytes with header and trailer.
    for (int i = 0; i < 16; ++i) level = TPArray::create({level, level});
    auto bytes = encode(level, TPPropertyListFormat::Binary);
    EXPECT_LT(bytes.size(), 500u);
    auto back = TPCast<TPArray>(decode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0), back->at(1));  // decoded once, shared
}

TEST(TPPropertyList, MemoryWriteStream) {
    auto stream = TPMemoryWriteStream::create();
    ASSERT_TRUE(stream);
    std::string error;
    // The string itself can be serialized, so this failure comes from the stream, which has not
    // been opened yet.
    EXPECT_FALSE(TPPropertyListWrite(*stream, TPStr("x"), TPPropertyListFormat::Binary, &error));
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(stream->open());
    ASSERT_TRUE(TPPropertyListWrite(*stream, sampleValue(), TPPropertyListFormat::Binary, &error)) << error;
    // Needed because success does not clear the text; otherwise a message left from before could
    // satisfy the next check.
    error.clear();
    // The stream is open here, so the failure comes from the serializer and must leave no bytes
    // behind.
    EXPECT_FALSE(TPPropertyListWrite(*stream, TPUUID::create(), TPPropertyListFormat::XML, &error));
    EXPECT_FALSE(error.empty());
    stream->close();
    EXPECT_FALSE(stream->write(reinterpret_cast<const uint8_t*>("x"), 1));
    // Closing only stops further writes; the collected bytes can still be taken. They decode below
    // only if neither refused write added anything, since the trailer has to be the last 32 bytes.
    auto data = stream->takeData();
    auto back = decode(data);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sampleValue()->isEqual(*back));
}

// ---- Bad binary input ---------------------------------------------------------

// Assembles a binary property list from raw object bytes, with every trailer
// field overridable.
struct RawBinary {
    // Complete objects, marker byte included. The position in this list is the number by which
    // other objects refer to it.
    std::vector<std::vector<uint8_t>> objects;
    // `offsetSize` sets both the width of the table entries and the trailer field. `refSize` goes
    // only into the trailer, so objects that hold references must spell them at that width
    // themselves.
    unsigned offsetSize = 1, refSize = 1;
    // These replace what the trailer claims and do not move anything in the file. When unset, the
    // trailer gets the true object count, object 0 as the top and the true table position.
    std::optional<uint64_t> count, top, table;
    // Replaces the table entry of object 0 while the object stays where it is.
    std::optional<uint64_t> firstOffset;
    std::string header = "bplist00";

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> out(header.begin(), header.end());
        std::vector<uint64_t> offsets;
        for (const auto& object : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        if (firstOffset && !offsets.empty()) offsets[0] = *firstOffset;
        uint64_t tableAt = out.size();
        for (uint64_t offset : offsets)
            for (unsigned b = 0; b < offsetSize; ++b) {
                // The highest byte comes first: offset 8 at size 4 gives 0, 0, 0, 8. At size 9 the
                // first shift would be 64, which is undefined for a 64-bit value, so that byte is
                // written as 0.
                unsigned shift = 8 * (offsetSize - 1 - b);  // sizes above 8 pad with zero bytes
                out.push_back(shift < 64 ? static_cast<uint8_t>(offset >> shift) : 0);
            }
        // Bytes 0 to 5 stay zero. The two sizes take one byte each, followed by three 8-byte
        // fields for the object count, the top object and the table position.
        uint8_t trailer[32] = {};
        trailer[6] = static_cast<uint8_t>(offsetSize);
        trailer[7] = static_cast<uint8_t>(refSize);
        auto put = [&](int at, uint64_t v) {
            // Stores the value big-endian: 1000 becomes six zero bytes, then 0x03 and 0xE8.
            for (int b = 0; b < 8; ++b) trailer[at + b] = static_cast<uint8_t>(v >> (8 * (7 - b)));
        };
        put(8, count.value_or(objects.size()));
        put(16, top.value_or(0));
        put(24, table.value_or(tableAt));
        out.insert(out.end(), trailer, trailer + 32);
        return out;
    }
};

TEST(TPPropertyList, BadBinaryInputIsRejected) {
    using V = std::vector<uint8_t>;
    // An integer 1 in two bytes. Alone in a file it sits at offset 8, its table entry at 10 and
    // the trailer at 11, for 43 bytes in total. The table and offset rows below depend on this: a
    // table at 8 leaves no room for an object, one at 11 reaches into the trailer, and an object
    // offset of 10 points at the table.
    const V intOne = {0x10, 0x01};
    struct Row {
        const char* name;
        RawBinary raw;
        // A part of the expected message, so a row that is refused for some other reason fails the
        // test.
        const char* errorPart;
    };
    // Takes the change as a generic parameter because each lambda has a type of its own. It runs
    // after the objects are in place, so it can override any field.
    auto with = [](std::vector<V> objects, auto tweak) {
        RawBinary raw;
        raw.objects = std::move(objects);
        tweak(raw);
        return raw;
    };
    // For rows where the fault lies in the object bytes and the trailer is correct.
    auto none = [](RawBinary&) {};
    // The high half of a marker is the kind and the low half a size or count, with 0xF meaning
    // that an integer object with the count follows. In the UTF-16 row the count is
    // 0x8000000000000001, which doubled wraps to 2 in 64 bits, so a length check after the
    // multiplication would see a tiny string. A dictionary lists its keys before its values: 0xD1,
    // 1, 0 is one pair with object 1 as key and the dictionary itself as value.
    const std::vector<Row> rows = {
        {"offset size 0", with({intOne}, [](RawBinary& r) { r.offsetSize = 0; }), "offset size"},
        {"offset size 9", with({intOne}, [](RawBinary& r) { r.offsetSize = 9; }), "offset size"},
        {"ref size 0", with({intOne}, [](RawBinary& r) { r.refSize = 0; }), "reference size"},
        {"ref size 9", with({intOne}, [](RawBinary& r) { r.refSize = 9; }), "reference size"},
        {"object count 0", with({intOne}, [](RawBinary& r) { r.count = 0; }), "no objects"},
        {"object count larger than the file", with({intOne}, [](RawBinary& r) { r.count = 1000; }), "larger than"},
        {"object count 2^62", with({intOne}, [](RawBinary& r) { r.count = uint64_t{1} << 62; r.offsetSize = 8; }),
         "larger than"},
        {"top equal to count", with({intOne}, [](RawBinary& r) { r.top = 1; }), "top object"},
        {"table offset 8", with({intOne}, [](RawBinary& r) { r.table = 8; }), "too small"},
        {"table offset overlapping the trailer", with({intOne}, [](RawBinary& r) { r.table = 11; }), "overlaps"},
        {"table offset past the file", with({intOne}, [](RawBinary& r) { r.table = ~uint64_t{0}; }), "overlaps"},
        {"object offset below the header", with({intOne}, [](RawBinary& r) { r.firstOffset = 2; }), "bad offset"},
        {"object offset past the table", with({intOne}, [](RawBinary& r) { r.firstOffset = 10; }), "bad offset"},
        {"reference out of range", with({{0xA1, 0x05}}, none), "out of range"},
        {"data count beyond the bytes left",
         with({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, none), "runs past"},
        {"array count beyond the bytes left", with({{0xAF, 0x12, 0x10, 0x00, 0x00, 0x00}}, none), "runs past"},
        {"count marker not an integer", with({{0x5F, 0x22, 0x00}}, none), "count marker"},
        {"real of 2 bytes", with({{0x21, 0x00, 0x00}}, none), "real of 2"},
        {"real of 16 bytes", with({{0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, none), "real of 16"},
        {"date of 4 bytes", with({{0x32, 0, 0, 0, 0}}, none), "date"},
        {"UTF-16 length times 2 overflows",
         with({{0x6F, 0x13, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}, none), "runs past"},
        {"lone high surrogate", with({{0x61, 0xD8, 0x00}}, none), "surrogate"},
        {"high surrogate then a letter", with({{0x62, 0xD8, 0x00, 0x00, 0x41}}, none), "surrogate"},
        {"lone low surrogate", with({{0x61, 0xDC, 0x00}}, none), "surrogate"},
        {"ASCII string with a high byte", with({{0x51, 0xC3}}, none), "ASCII"},
        {"128-bit integer beyond 64 bits", with({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}, none),
         "64 bits"},
        {"integer of 32 bytes", with({{0x15, 0x00}}, none), "not supported"},
        {"UID of 9 bytes", with({{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, none), "UID"},
        {"fill byte as an object", with({{0x0F}}, none), "unknown marker"},
        {"unknown marker", with({{0x70}}, none), "unknown marker"},
        {"ordered set marker", with({{0xB0}}, none), "unknown marker"},
        {"self-reference", with({{0xA1, 0x00}}, none), "cycle"},
        {"A to B to A", with({{0xA1, 0x01}, {0xA1, 0x00}}, none), "cycle"},
        {"dictionary value cycle", with({{0xD1, 0x01, 0x00}, {0x51, 'k'}}, none), "cycle"},
        {"dictionary key not a string", with({{0xD1, 0x01, 0x01}, {0x10, 0x01}}, none), "key is not a string"},
        {"dictionary key a container", with({{0xD1, 0x01, 0x02}, {0xA0}, {0x51, 'v'}}, none), "key is not a string"},
        {"wrong version", with({intOne}, [](RawBinary& r) { r.header = "bplist01"; }), "version"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(decode(row.raw.build(), &error));
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    }
    // Every prefix of a valid file is rejected without harm.
    auto valid = encode(sampleValue(), TPPropertyListFormat::Binary);
    // Tries lengths 0, 997, 1994 and so on, over 170 prefixes, and never the full length. Each one
    // has lost the real trailer, so the reader finds other bytes in its place.
    for (size_t n = 0; n < valid.size(); n += 997) {
        std::vector<uint8_t> prefix(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(decode(prefix));
    }
}

// `levels` nested arrays, the innermost empty.
std::vector<uint8_t> nestedBinary(size_t levels) {
    RawBinary raw;
    // Four bytes each, because the deepest caller asks for 10000 levels: object numbers go up to
    // 9999 and offsets to about 50000.
    raw.offsetSize = 4;
    raw.refSize = 4;
    // Array i holds only array i + 1. For 3 levels, object 0 points to 1, 1 points to 2, and 2 is
    // the empty array added after the loop. Writing the condition as i + 1 < levels avoids the
    // wrap of levels - 1 at zero.
    for (size_t i = 0; i + 1 < levels; ++i) {
        uint32_t next = static_cast<uint32_t>(i + 1);
        raw.objects.push_back({0xA1, static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16),
                               static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
    }
    raw.objects.push_back({0xA0});
    return raw.build();
}

std::string nestedXML(size_t levels) {
    // The plist element is not a container and adds no level, so the depth matches the binary
    // helper for the same argument.
    std::string s = "<plist version=\"1.0\">";
    for (size_t i = 0; i < levels; ++i) s += "<array>";
    for (size_t i = 0; i < levels; ++i) s += "</array>";
    return s + "</plist>";
}

TEST(TPPropertyList, DepthLimitBelowAtAndAbove) {
    TPPropertyListLimits limits;
    limits.maxDepth = 8;
    // One below, at and above the limit of 8. Both readers must count the outermost array as level
    // 1 and accept exactly 8.
    for (size_t levels : {7u, 8u, 9u}) {
        SCOPED_TRACE(levels);
        std::string error;
        EXPECT_EQ(decode(nestedBinary(levels), &error, limits) != nullptr, levels <= 8) << error;
        auto xml = bytesOf(nestedXML(levels));
        EXPECT_EQ(decode(xml, &error, limits) != nullptr, levels <= 8) << error;
    }
}

TEST(TPPropertyList, ArchiveUIDsAreLeavesForTheDepthLimit) {
    // XML spells a UID as a dictionary; at the limit it still reads back.
    TPPropertyListLimits limits;
    // The two arrays use up the whole limit. If the XML reader counted the dictionary around
    // CF$UID as a third level, a value that binary accepts would be refused in XML.
    limits.maxDepth = 2;
    auto value = TPArray::create({TPArray::create({TPArchiveUID::create(1)})});
    for (auto format : kFormats) {
        SCOPED_TRACE(formatName(format));
        std::string error;
        auto back = decode(encode(value, format), &error, limits);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(value->isEqual(*back));
    }
}

TEST(TPPropertyList, VeryDeepNestingFailsCleanlyOrIsWalkedWithoutRecursion) {
    std::string error;
    // 10000 levels against the default limit of 512, so the error has to name the depth.
    EXPECT_FALSE(decode(nestedBinary(10000), &error));
    EXPECT_NE(error.find("deeper"), std::string::npos) << error;
    // With the limit lifted, the binary reader walks 10,000 levels iteratively.
    TPPropertyListLimits lifted;
    lifted.maxDepth = 20000;
    // The same bytes as above; only the limit differs. A reader that called itself once per level
    // would risk running out of stack here.
    EXPECT_TRUE(decode(nestedBinary(10000), &error, lifted)) << error;
    // libxml2 stops at its own depth limit long before 10^5; that is an error.
    error.clear();
    // 100000 levels are also more than the lifted limit of 20000. Only a clean failure with some
    // message is asked for, because the wording may come from the XML library.
    EXPECT_FALSE(decode(bytesOf(nestedXML(100000)), &error, lifted));
    EXPECT_FALSE(error.empty());
}

TEST(TPPropertyList, SharedBinaryReferencesDecodeOnce) {
    // 16 levels, each array holding the next one twice: 2^16 paths, 17 objects.
    RawBinary raw;
    // Array i names object i + 1 twice, and array 15 names object 16, the integer added next. A
    // reader that followed each path separately would decode that integer 65536 times.
    for (uint8_t i = 0; i < 16; ++i) raw.objects.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
    raw.objects.push_back({0x10, 0x07});
    std::string error;
    auto top = TPCast<TPArray>(decode(raw.build(), &error));
    ASSERT_TRUE(top) << error;
    EXPECT_EQ(top->at(0), top->at(1));
}

// Keys are read as text: a string may be a key and a value at once, UTF-16
// keys decode, and of two equal keys the later wins.
TEST(TPPropertyList, BinaryKeysSharedWithValuesUTF16AndRepeated) {
    RawBinary raw;
    raw.objects = {{0xD3, 1, 2, 1, 3, 1, 4}, {0x51, 'a'}, {0x61, 0x00, 0xE9}, {0x10, 0x01}, {0x10, 0x02}};
    std::string error;
    auto dict = TPCast<TPDictionary>(decode(raw.build(), &error));
    ASSERT_TRUE(dict) << error;
    ASSERT_EQ(dict->count(), 2u);
    auto a = dict->getAs<TPNumber>("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->int64Value(), 2);
    auto accented = dict->getAs<TPString>("\xC3\xA9");
    ASSERT_TRUE(accented);
    EXPECT_EQ(accented->str(), "a");
}

// A value that a repeated dictionary key or set member pushes out while the
// list is read stays usable where the list refers to it again.
TEST(TPPropertyList, BinaryValuesDroppedByRepeatsCanBeReferencedAgain) {
    RawBinary raw;
    // The top array names the dictionary and the set before the strings they drop. Once "y" has
    // replaced "x", the dictionary no longer holds "x", and the set never keeps object 7, so the
    // reader needs its own hold on decoded objects until the whole list is read.
    raw.objects = {
        {0xA4, 1, 5, 3, 7},     // 0: [dictionary, set, "x", the second "z"]
        {0xD2, 2, 2, 3, 4},     // 1: {k: "x", k: "y"}: "y" replaces "x"
        {0x51, 'k'},            // 2
        {0x51, 'x'},            // 3
        {0x51, 'y'},            // 4
        {0xC2, 6, 7},           // 5: a set of two equal strings: the second is left out
        {0x51, 'z'},            // 6
        {0x51, 'z'},            // 7
    };
    std::string error;
    auto array = TPCast<TPArray>(decode(raw.build(), &error));
    ASSERT_TRUE(array) << error;
    ASSERT_EQ(array->count(), 4u);
    auto dict = TPCast<TPDictionary>(array->at(0));
    ASSERT_TRUE(dict);
    ASSERT_EQ(dict->count(), 1u);
    EXPECT_EQ(dict->getAs<TPString>("k")->str(), "y");
    auto set = TPCast<TPSet>(array->at(1));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->count(), 1u);
    EXPECT_EQ(TPCast<TPString>(array->at(2))->str(), "x");
    // Object 7 equals object 6 in text but is a separate object, so it must still be available
    // although the set left it out.
    EXPECT_EQ(TPCast<TPString>(array->at(3))->str(), "z");
}

// Read from a data value, large data values share its bytes and keep them
// alive; small ones are copied.
TEST(TPPropertyList, ReadingSharedDataSharesOnlyLargeDataValues) {
    // 4096 bytes is above the sharing threshold of 64 and 8 bytes is below it, so one list covers
    // both cases.
    std::vector<uint8_t> big(4096), small(8);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto value = TPDictionary::create();
    value->set("big", TPData::create(big));
    value->set("small", TPData::create(small));
    TPDataRef input = TPData::create(encode(value, TPPropertyListFormat::Binary));
    // The address range is noted while the input is certainly alive; later it is used only to tell
    // whether a pointer lies inside it.
    const uint8_t* begin = input->bytes();
    const uint8_t* end = begin + input->length();
    std::string error;
    auto back = TPCast<TPDictionary>(TPPropertyListCreateWithData(input, nullptr, &error));
    ASSERT_TRUE(back) << error;
    // Drops the test's own reference. From here on the input bytes live only through the data
    // value that shares them, so the reads below depend on that value keeping them.
    input.reset();
    auto bigBack = back->getAs<TPData>("big");
    auto smallBack = back->getAs<TPData>("small");
    ASSERT_TRUE(bigBack && smallBack);
    EXPECT_TRUE(bigBack->bytes() >= begin && bigBack->bytes() < end);
    EXPECT_FALSE(smallBack->bytes() >= begin && smallBack->bytes() < end);
    // The copy made from a view must hold just the 4096 bytes of the value and not the whole file
    // around it.
    EXPECT_EQ(bigBack->vector(), big);
    EXPECT_TRUE(bigBack->isEqual(*TPData::create(big)));
    // Compared in both directions, since either side may be the view. The hashes must agree too,
    // or equal values could not find each other in hashed containers.
    EXPECT_TRUE(TPData::create(big)->isEqual(*bigBack));
    EXPECT_EQ(bigBack->hash(), TPData::create(big)->hash());
    EXPECT_TRUE(back->isEqual(*value));
}

// ---- Bad XML input ------------------------------------------------------------

std::string plistXML(std::string_view body) {
    // Supplies a correct declaration and root, so that whatever the reader objects to must be in
    // `body`.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>\n";
}

TEST(TPPropertyList, BadXMLInputIsRejected) {
    struct Row {
        const char* name;
        // The whole document and not just a body, because some rows need their own DOCTYPE or a
        // different root.
        std::string input;
    };
    // Each entity of the first row holds ten of the one before it, so the last stands for 10^8
    // copies of a three-letter word, 300 million characters from a tiny file. Further down, the
    // integer rows are one past each end of the range: 2^64 and one below INT64_MIN. In "QUJDR"
    // the first four symbols decode to three bytes and the fifth carries only 6 bits, too few for
    // another.
    const Row rows[] = {
        {"billion laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
         "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\"><!ENTITY lol3 "
         "\"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\"><!ENTITY lol4 "
         "\"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\"><!ENTITY lol5 "
         "\"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\"><!ENTITY lol6 "
         "\"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\"><!ENTITY lol7 "
         "\"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\"><!ENTITY lol8 "
         "\"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\"><!ENTITY lol9 "
         "\"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
         "<plist><string>&lol9;</string></plist>"},
        {"XXE file", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                     "<plist><string>&x;</string></plist>"},
        {"XXE http", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]>"
                     "<plist><string>&x;</string></plist>"},
        {"parameter entity", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"
                             "<plist><string>a</string></plist>"},
        {"internal entity", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"text\">]><plist><string>&e;</string></plist>"},
        {"undeclared entity", plistXML("<string>&nope;</string>")},
        {"bad UTF-8", plistXML("<string>\xC3\x28</string>")},
        {"bad base64 character", plistXML("<data>AB*D</data>")},
        {"base64 one symbol left", plistXML("<data>QUJDR</data>")},
        {"base64 data after padding", plistXML("<data>QQ==QQ==</data>")},
        {"not XML", "hello"},
        {"empty plist", plistXML("")},
        {"two values", plistXML("<true/><false/>")},
        {"wrong root", "<array><true/></array>"},
        {"unknown element", plistXML("<number>1</number>")},
        {"key outside dict", plistXML("<key>a</key>")},
        {"key without value", plistXML("<dict><key>a</key></dict>")},
        {"value without key", plistXML("<dict><string>a</string></dict>")},
        {"text in array", plistXML("<array>text</array>")},
        {"element in string", plistXML("<string>a<true/></string>")},
        {"integer overflow", plistXML("<integer>18446744073709551616</integer>")},
        {"integer below INT64_MIN", plistXML("<integer>-9223372036854775809</integer>")},
        {"integer with junk", plistXML("<integer>12a</integer>")},
        {"empty integer", plistXML("<integer></integer>")},
        {"hex integer", plistXML("<integer>0x10</integer>")},
        {"real junk", plistXML("<real>1.5x</real>")},
        {"empty real", plistXML("<real/>")},
        {"date without Z", plistXML("<date>2001-01-01T00:00:00</date>")},
        {"date bad month", plistXML("<date>2001-13-01T00:00:00Z</date>")},
        {"date 30 February", plistXML("<date>2001-02-30T00:00:00Z</date>")},
        {"date empty fraction", plistXML("<date>2001-01-01T00:00:00.Z</date>")},
        {"true with text", plistXML("<true>yes</true>")},
    };
    // The counter belongs to the whole process and other tests may have raised it, so only the
    // difference counts.
    const size_t loadsBefore = TPPropertyListRefusedEntityLoads();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(decode(bytesOf(row.input), &error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // Picks the file entity row by its position; a row added before it would shift the index.
    EXPECT_FALSE(decode(bytesOf(rows[1].input), &error));
    EXPECT_NE(error.find("entities"), std::string::npos) << error;
    // An external DTD is never fetched; the document itself is fine.
    auto withDTD = bytesOf("<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><true/></plist>");
    EXPECT_TRUE(decode(withDTD, &error)) << error;
    // Not one of the documents above got as far as asking the loader for an external resource, the
    // rejected ones included.
    EXPECT_EQ(TPPropertyListRefusedEntityLoads(), loadsBefore);
}

TEST(TPPropertyList, XMLReaderAcceptsTheCommonSpellings) {
    struct Row {
        const char* body;
        TPObjectRef expected;
    };
    // The dates count seconds from the start of 2001 UTC: 23:59:59.75 on the last day of 2000 is
    // -0.25, and 1970 is 11323 days earlier, or -978307200. 1e999 is too large for a double and
    // becomes infinity. "SGVsbG8" lacks its padding, but its 7 symbols carry 42 bits, enough for
    // the five bytes of "Hello".
    const Row rows[] = {
        {"<integer> -42 </integer>", TPNumber::createInt64(-42)},
        {"<integer>+7</integer>", TPNumber::createInt64(7)},
        {"<integer>-9223372036854775808</integer>", TPNumber::createInt64(INT64_MIN)},
        {"<integer>18446744073709551615</integer>", TPNumber::createUInt64(UINT64_MAX)},
        {"<real>-infinity</real>", TPNumber::createDouble(-INFINITY)},
        {"<real>+inf</real>", TPNumber::createDouble(INFINITY)},
        {"<real>NaN</real>", TPNumber::createDouble(NAN)},
        {"<real>1e999</real>", TPNumber::createDouble(INFINITY)},
        {"<real>2.5</real>", TPNumber::createDouble(2.5)},
        {"<date>2001-01-01T00:00:00.5Z</date>", TPDate::create(0.5)},
        {"<date>2000-12-31T23:59:59.75Z</date>", TPDate::create(-0.25)},
        {"<date>1970-01-01T00:00:00Z</date>", TPDate::create(-978307200.0)},
        {"<data>\n\tSGVs\n\tbG8=\n</data>", TPData::create("Hello", 5)},
        {"<data>SGVsbG8</data>", TPData::create("Hello", 5)},
        {"<string><![CDATA[<a&b>]]></string>", TPStr("<a&b>")},
        {"<string>a&amp;b&#x263A;</string>", TPStr("a&b\xE2\x98\xBA")},
        {"<string/>", TPStr("")},
        {"<dict><key>CF$UID</key><integer>9</integer></dict>", TPArchiveUID::create(9)},
        {"<!-- c --><array><!-- c --><true/></array>", TPArray::create({TPBoolean::create(true)})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        std::string error;
        auto value = decode(bytesOf(plistXML(row.body)), &error);
        ASSERT_TRUE(value) << error;
        // The expected value is on the left, so its comparison decides. The NaN row passes only
        // because two NaN numbers count as equal here, unlike with ==.
        EXPECT_TRUE(row.expected->isEqual(*value)) << value->description();
    }
}

TEST(TPPropertyList, XMLOutputFormat) {
    auto dict = TPDictionary::create();
    dict->set("a<b", TPStr("x&y"));
    dict->set("n", TPNumber::createInt64(-3));
    dict->set("d", TPDate::create(0));
    dict->set("e", TPArray::create());
    auto bytes = encode(dict, TPPropertyListFormat::XML);
    // Pins the exact text: one tab for dictionary entries and none for the top value, escapes in
    // keys as well as in strings, the short form for an empty array and no fraction for a whole
    // second. "n" stays ahead of "d" because entries keep their order of insertion.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>a&lt;b</key>\n\t<string>x&amp;y</string>\n"
              "\t<key>n</key>\n\t<integer>-3</integer>\n"
              "\t<key>d</key>\n\t<date>2001-01-01T00:00:00Z</date>\n"
              "\t<key>e</key>\n\t<array/>\n"
              "</dict>\n</plist>\n");
}

TEST(TPPropertyList, InputLimits) {
    TPPropertyListLimits limits;
    // The encoded sample is over 170,000 bytes, so it is turned away by its length before a codec
    // sees it.
    limits.maxInputBytes = 100;
    auto bytes = encode(sampleValue(), TPPropertyListFormat::Binary);
    std::string error;
    EXPECT_FALSE(decode(bytes, &error, limits));
    EXPECT_NE(error.find("limit"), std::string::npos);
    // A separate set of limits with the default input size, so that only the object count can
    // cause this refusal.
    TPPropertyListLimits objects;
    objects.maxObjects = 3;
    EXPECT_FALSE(decode(bytes, &error, objects));
    // An empty vector may pass a null pointer with length 0; that has to end as an ordinary
    // failure.
    EXPECT_FALSE(decode({}, &error));
}

}  // namespace
