/*
 * Exercises the name/value store and checks its results together with the log entries it causes.
 * Cases that look at logging open a TPLogCapture around a step, so the scope of the capture
 * decides which entries are counted, and they compare exact message texts. CountingStore adds a
 * tally of changed() calls, which shows whether a step counted as a modification. The file tests
 * share a fixture that gives each test a new temporary directory, then checks for leaked
 * descriptors and deletes the directory.
 */
#include "Shared/Foundation/TPNameValuePair.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPOpenDescriptors.h"

namespace {

// The type found in the store comes first and the type the getter wanted second; swapping the
// arguments makes the expected text match nothing.
std::string typeMessage(unsigned long found, unsigned long expected) {
    return "type IDs do not match - " + std::to_string(found) + " vs " + std::to_string(expected);
}

// A subclass that counts changed() calls, as the persistent store relies on them.
class CountingStore : public TPNameValuePair {
public:
    using TPNameValuePair::TPNameValuePair;
    void changed() override { ++changes; }
    // Public so that a test can set it back to zero after its preparation and count only the step
    // it is about.
    int changes = 0;
};

// Key "a" holds the array 5, 6 because the second insert turned the single value into an array,
// while "s" stays a single value. Index -1 reads the first element of an array or the single value
// itself, and a single value also answers to index 0.
TEST(TPNameValuePairTest, IndexRulesOnArraysAndSingleValues) {
    TPNameValuePair store;
    ASSERT_TRUE(store.insert("a", 5));
    ASSERT_TRUE(store.insert("a", 6));
    ASSERT_TRUE(store.set("s", 7));

    struct Row {
        const char* key;
        int index;
        bool ok;
        int value;
        const char* message;
    } rows[] = {
        {"a", -1, true, 5, nullptr},
        {"a", 0, true, 5, nullptr},
        {"a", 1, true, 6, nullptr},
        {"a", 2, false, 0, "specified index is out of range for key a (2 of 2)"},
        {"s", -1, true, 7, nullptr},
        {"s", 0, true, 7, nullptr},
        {"s", 1, false, 0, "specified index 1 not applicable to type 3 for key s"},
        {"missing", -1, false, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " index " + std::to_string(row.index));
        // A new capture for each row keeps the messages of earlier rows out of the counts.
        TPLogCapture capture;
        // No row expects -99, so a getter that reports success without writing the output is
        // noticed.
        int out = -99;
        EXPECT_EQ(store.get(row.key, out, row.index), row.ok);
        if (row.ok) {
            EXPECT_EQ(out, row.value);
        }
        if (row.message) {
            EXPECT_EQ(capture.count(row.message), 1u);
        } else {
            // Successful reads and a missing key must both be silent; only a bad index on an
            // existing key is worth a message.
            EXPECT_TRUE(capture.entries().empty());
        }
    }
}

TEST(TPNameValuePairTest, InsertBuildsArraysAndFlattensInsertedArrays) {
    TPNameValuePair store;
    // The first insert stores a single value and the following ones build the array, so equal
    // values are kept three times and not merged into one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.insert("k", 1));
    EXPECT_EQ(store.count("k"), 3);
    auto two = TPArray::create({TPNumber::createInt32(2), TPNumber::createInt32(3)});
    // The elements of the inserted array are appended one by one: 3 existing plus 2 new gives 5.
    // Storing the array as one nested element would give 4.
    ASSERT_TRUE(store.insert("k", TPObjectRef(two)));
    EXPECT_EQ(store.count("k"), 5);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
        int v = 0;
        ASSERT_TRUE(store.get("k", v, i));
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 2, 3}));
    // The inserted array itself is not changed by later inserts.
    EXPECT_EQ(two->count(), 2u);

    // Merging a store into itself appends its old elements once.
    TPNameValuePair self;
    self.insert("m", 1);
    self.insert("m", 2);
    // Source and destination are the same array here, so a loop that kept rereading its growing
    // size would not end. The expected count of 4 is the old two elements plus one copy of each.
    self.merge(self, false);
    EXPECT_EQ(self.count("m"), 4);
}

TEST(TPNameValuePairTest, ClearByIndex) {
    TPNameValuePair store;
    store.set("single", 1);
    // A single value counts as element 0, so clearing that index removes the key altogether.
    store.clear("single", 0);
    EXPECT_FALSE(store.contains("single"));

    store.insert("arr", 1);
    store.insert("arr", 2);
    store.insert("arr", 3);
    {
        TPLogCapture capture;
        // Valid indexes are 0 to 2. An index past the end is logged and must leave all three
        // elements in place.
        store.clear("arr", 5);
        EXPECT_EQ(capture.count("key arr does not have element 5 in array of size 3"), 1u);
        EXPECT_EQ(store.count("arr"), 3);
    }
    // Removing the middle element closes the gap: 1, 2, 3 becomes 1, 3, so index 1 now reads 3.
    store.clear("arr", 1);
    int v = 0;
    ASSERT_TRUE(store.get("arr", v, 1));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(store.count("arr"), 2);

    store.set("one", 1);
    {
        TPLogCapture capture;
        store.clear("one", 2);
        EXPECT_EQ(capture.count("key one does not have element 2 in non-array type 3"), 1u);
        EXPECT_TRUE(store.contains("one"));
    }
    // For clear(), index -1 means the whole entry, unlike get(), where it selects the first
    // element.
    store.clear("arr", -1);
    EXPECT_FALSE(store.contains("arr"));
    store.clear("absent", 0);  // nothing happens
}

TEST(TPNameValuePairTest, CountAndEmpty) {
    TPNameValuePair store;
    // count() tells a missing key (-1) from an empty array (0), while empty() answers true for
    // both.
    EXPECT_EQ(store.count("x"), -1);
    EXPECT_TRUE(store.empty("x"));
    EXPECT_TRUE(store.empty());
    store.set("arr", TPObjectRef(TPArray::create()));
    EXPECT_EQ(store.count("arr"), 0);
    EXPECT_TRUE(store.empty("arr"));
    // The key itself counts as content, even though the array it holds has no elements.
    EXPECT_FALSE(store.empty());
    EXPECT_EQ(store.size(), 1);
}

TEST(TPNameValuePairTest, NumericConversions) {
    TPNameValuePair store;
    // This value is above 2147483647, the largest 32-bit int, so reading it back as uint32_t works
    // but reading it as int must fail.
    store.set("u32", static_cast<uint32_t>(4000000000u));
    store.set("two", 2);
    store.set("flag", true);
    store.set("half", 1.5);
    store.set("big", static_cast<int64_t>(1) << 40);
    store.set("neg", -1);
    store.set("u16", static_cast<uint16_t>(65535));
    store.set("short", static_cast<short>(-300));
    store.set("text", "hello");

    uint32_t u32 = 0;
    EXPECT_TRUE(store.get("u32", u32));
    EXPECT_EQ(u32, 4000000000u);
    {
        TPLogCapture capture;
        int i = 0;
        EXPECT_FALSE(store.get("u32", i));
        EXPECT_EQ(capture.count("could not get value"), 1u);
    }
    bool b = false;
    // Any number can be read as a bool here; 2 shows that the result is not limited to the values
    // 0 and 1.
    EXPECT_TRUE(store.get("two", b));
    EXPECT_TRUE(b);
    {
        TPLogCapture capture;
        double d = 0;
        // A boolean is refused as a double, although the same flag reads as the int 1 further
        // down.
        EXPECT_FALSE(store.get("flag", d));
        EXPECT_EQ(capture.count(typeMessage(kTPTypeIDBoolean, kTPTypeIDNumber)), 1u);
    }
    {
        TPLogCapture capture;
        // The old text shows that a failed read into std::string still empties the output. This
        // getter fails without logging, for a wrong type as well as for a missing key.
        std::string s = "stale";
        EXPECT_FALSE(store.get("two", s));
        EXPECT_EQ(s, "");
        EXPECT_TRUE(capture.entries().empty());
        EXPECT_FALSE(store.get("missing", s));
        EXPECT_EQ(s, "");
    }
    int i = 0;
    EXPECT_TRUE(store.get("flag", i));
    EXPECT_EQ(i, 1);
    {
        TPLogCapture capture;
        // A value that would lose its fraction is refused and not rounded to 1 or 2.
        EXPECT_FALSE(store.get("half", i));
        EXPECT_EQ(capture.count("could not get value"), 1u);
        short sh = 0;
        EXPECT_FALSE(store.get("big", sh));
        // The capture covers both reads, so the count is a running total: one for the fraction and
        // one for 2^40, which does not fit in a short.
        EXPECT_EQ(capture.count("could not get value"), 2u);
    }
    int64_t big = 0;
    EXPECT_TRUE(store.get("big", big));
    EXPECT_EQ(big, int64_t{1} << 40);
    float f = 0;
    EXPECT_TRUE(store.get("half", f));
    EXPECT_EQ(f, 1.5f);
    // uint16_t reads as int and cuts; uint32_t reads as int64 and cuts.
    uint16_t u16 = 0;
    EXPECT_TRUE(store.get("u16", u16));
    EXPECT_EQ(u16, 65535);
    // -1 is all one bits, and cutting it to the low 16 leaves 65535, the same result as the stored
    // 65535 above.
    EXPECT_TRUE(store.get("neg", u16));
    EXPECT_EQ(u16, 65535);
    EXPECT_TRUE(store.get("neg", u32));
    EXPECT_EQ(u32, 0xffffffffu);
    short sh = 0;
    EXPECT_TRUE(store.get("short", sh));
    EXPECT_EQ(sh, -300);
    // Stored widths: uint16_t as 32-bit, uint32_t as 64-bit, short as 16-bit.
    TPObjectRef value;
    ASSERT_TRUE(store.get("u16", value));
    EXPECT_EQ(TPCast<TPNumber>(value)->kind(), TPNumber::Kind::Int32);
    ASSERT_TRUE(store.get("u32", value));
    EXPECT_EQ(TPCast<TPNumber>(value)->kind(), TPNumber::Kind::Int64);
    ASSERT_TRUE(store.get("short", value));
    EXPECT_EQ(TPCast<TPNumber>(value)->kind(), TPNumber::Kind::Int16);
    {
        TPLogCapture capture;
        TPStringRef s;
        // Unlike the std::string getter above, the getter for a string reference logs a type
        // mismatch, and its message names the key.
        EXPECT_FALSE(store.get("two", s));
        EXPECT_EQ(capture.count("type IDs do not match for key two - 3 vs 4"), 1u);
        EXPECT_TRUE(store.get("text", s));
        EXPECT_EQ(s->str(), "hello");
        const uint8_t* bytes = nullptr;
        unsigned int length = 0;
        EXPECT_FALSE(store.get("text", bytes, length));
        EXPECT_EQ(capture.count(typeMessage(kTPTypeIDString, kTPTypeIDData)), 1u);
        TPNameValuePair nested;
        EXPECT_FALSE(store.get("text", nested));
        EXPECT_EQ(capture.count(typeMessage(kTPTypeIDString, kTPTypeIDDictionary)), 1u);
    }
}

TEST(TPNameValuePairTest, DataGettersAndBase64) {
    TPNameValuePair store;
    store.set("abc", TPObjectRef(TPData::create("abc", 3)));
    std::string s;
    // Raw data read as a string comes back in Base64, while the pointer-and-length getter below
    // returns the three original bytes.
    EXPECT_TRUE(store.get("abc", s));
    EXPECT_EQ(s, "YWJj");
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    EXPECT_TRUE(store.get("abc", bytes, length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "abc");

    store.set("empty", TPObjectRef(TPData::create(nullptr, 0)));
    TPLogCapture capture;
    // Data of length zero is a valid stored value, but the byte getter reports it as a failure and
    // logs it.
    EXPECT_FALSE(store.get("empty", bytes, length));
    EXPECT_EQ(capture.count("can't convert 0 data bytes"), 1u);
}

// The lengths cover each remainder modulo 3: one byte left over gives two padding characters, two
// give one, and none gives no padding. The bytes above 0x7f would expose sign extension, since
// 0xff 0xfe 0xfd must split into 63, 63, 59, 61, which is "//79".
TEST(TPNameValuePairTest, Base64Vectors) {
    struct Row {
        std::string input;
        std::string expected;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd", 3), "//79"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        std::string out = "stale";
        // Pointer and size are passed separately, so the row of two zero bytes is encoded in full
        // and does not end at the first zero. The stale text in the output must be replaced, even
        // for empty input.
        ASSERT_TRUE(TPNameValuePair::encodeBase64(row.input.data(), row.input.size(), out));
        EXPECT_EQ(out, row.expected);
    }
    // Line rule: 54 bytes make exactly one 72-character line; 55 bytes start
    // a second line after CRLF; no break at the end.
    std::string bytes(110, 'A');
    for (size_t n : {54u, 55u, 108u, 110u}) {
        SCOPED_TRACE(n);
        std::string out;
        ASSERT_TRUE(TPNameValuePair::encodeBase64(bytes.data(), n, out));
        // Each started group of 3 bytes gives 4 characters. For 55 bytes that is 57 / 3 * 4 = 76
        // characters on (76 + 71) / 72 = 2 lines, so the output has 76 + 2 = 78 bytes; for 110
        // bytes it is 148 characters on 3 lines, 152 bytes in all.
        size_t encoded = (n + 2) / 3 * 4;
        size_t lines = (encoded + 71) / 72;
        EXPECT_EQ(out.size(), encoded + 2 * (lines - 1));
        // A line takes 72 characters plus 2 for CRLF, so the breaks stand at 72, 146 and so on.
        // The loop stops before the last line, which has no break.
        for (size_t pos = 72, line = 1; line < lines; pos += 74, ++line) EXPECT_EQ(out.substr(pos, 2), "\r\n");
        EXPECT_NE(out.back(), '\n');
    }
    TPLogCapture capture;
    std::string out;
    TPNameValuePair::encodeBase64("abc", 3, out);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].word, TPLogLevelWord::Debug);
    // Only the beginning and a later part of the message are compared, which leaves the text
    // between them free to vary from run to run.
    EXPECT_EQ(capture.entries()[0].message.rfind("processed 0x", 0), 0u);
    EXPECT_NE(capture.entries()[0].message.find(" 4 to (YWJj)"), std::string::npos);
}

TEST(TPNameValuePairTest, UnconvertibleTextIsRefused) {
    CountingStore store;
    TPLogCapture capture;
    // The byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one; 0xff, used for
    // insert() below, never occurs in UTF-8.
    EXPECT_FALSE(store.set("bad", "\xc3\x28"));
    EXPECT_FALSE(store.insert("bad", std::string("\xff")));
    EXPECT_EQ(capture.count("could not create pl type for key bad"), 2u);
    EXPECT_FALSE(store.contains("bad"));
    // A refused value must not count as a modification, or a subclass would react to a change that
    // did not happen.
    EXPECT_EQ(store.changes, 0);
}

TEST(TPNameValuePairTest, MergeWithAndWithoutOverwrite) {
    TPNameValuePair a;
    a.set("a", 2);
    TPNameValuePair other;
    other.set("a", 1);
    // The merge without overwrite runs on a copy, so that "a" still holds its single 2 when the
    // overwriting merge is tried on it below.
    TPNameValuePair merged = a;
    merged.merge(other, false);
    int v = 0;
    // Without overwrite both values are kept as an array, the destination's own value first: 2,
    // then 1.
    ASSERT_EQ(merged.count("a"), 2);
    merged.get("a", v, 0);
    EXPECT_EQ(v, 2);
    merged.get("a", v, 1);
    EXPECT_EQ(v, 1);
    a.merge(other, true);
    // With overwrite the incoming 1 replaces the 2, so the key is a single value and not an array.
    EXPECT_EQ(a.count("a"), 1);
    a.get("a", v);
    EXPECT_EQ(v, 1);
}

// The expected counts carry on from step to step, so one surplus or missing call shifts all the
// checks after it.
TEST(TPNameValuePairTest, ChangedRunsAfterModificationsOnly) {
    CountingStore store;
    store.set("a", 1);
    EXPECT_EQ(store.changes, 1);
    store.insert("a", 2);  // setInternal + the inserter's own call
    // Turning the single value into an array costs two calls, taking the count from 1 to 3; the
    // next insert finds an array already there and adds one.
    EXPECT_EQ(store.changes, 3);
    store.insert("a", 3);  // in place
    EXPECT_EQ(store.changes, 4);
    store.clear("a", 0);  // element removal
    EXPECT_EQ(store.changes, 5);
    int v;
    // Reads must leave the counter alone, since a subclass takes each call as a sign that the
    // contents changed.
    store.get("a", v);
    store.count("a");
    EXPECT_EQ(store.changes, 5);
    store.clear();
    EXPECT_EQ(store.changes, 6);
    // Replacing the whole dictionary is a modification too.
    TPNameValuePair source;
    source.set("b", 2);
    store.setDictionary(source.getDictionary());
    EXPECT_EQ(store.changes, 7);
    EXPECT_TRUE(store.contains("b"));
}

TEST(TPNameValuePairTest, NestedStoreIsASnapshot) {
    TPNameValuePair x, y;
    y.set("v", 1);
    y.insert("list", 1);
    y.insert("list", 2);
    ASSERT_TRUE(x.set("y", y));
    y.set("v", 2);
    // This insert alters the array of y in place, so a copy that shared the array would show three
    // elements. The changed "v" above tests the simpler case of a replaced value.
    y.insert("list", 3);
    TPNameValuePair back;
    ASSERT_TRUE(x.get("y", back));
    int v = 0;
    back.get("v", v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(back.count("list"), 2);
}

// A store that keeps a small part of a decoded list (a session keeping a
// received payload, say) keeps only that part: the values decoded with it
// share blocks, and a stored leaf of theirs would keep the whole list's
// memory alive after the list is gone.
TEST(TPNameValuePairTest, AStoredPartOfADecodedListDoesNotKeepTheRestAlive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not keep the C library's counts";
#endif
    auto big = TPDictionary::create();
    // The entries give the decoded list enough bulk to pass the 100,000-byte check below, against
    // which the small part is easy to tell apart.
    for (int i = 0; i < 3000; ++i) big->set("key-" + std::to_string(i), TPStr("a value of some length " + std::to_string(i)));
    auto small = TPDictionary::create();
    small->set("name", TPStr("kept"));
    small->set("count", TPNumber::createInt64(7));
    big->set("part", small);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(TPPropertyListCreateData(big, TPPropertyListFormat::Binary, bytes, nullptr));
    // Both references must go, as the large dictionary also holds the small one. From here on only
    // the serialized bytes are left of the source.
    big.reset();
    small.reset();

    // The reader keeps its work space for the next read: take it first.
    ASSERT_TRUE(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
    TPNameValuePair store;
    // Here uordblks is the number of bytes malloc has handed out and not got back. It is read
    // after the store exists and the reader has run once, so neither is counted as growth.
    const size_t before = mallinfo2().uordblks;
    {
        auto decoded = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
        ASSERT_TRUE(decoded);
        ASSERT_GT(mallinfo2().uordblks, before + 100'000);  // what the decoded list takes
        // The part is wrapped in a temporary store, and set() has to take a copy of it. When the
        // block ends the decoded list is released, and only what the store kept can still hold
        // memory.
        ASSERT_TRUE(store.set("part", TPNameValuePair(decoded->getAs<TPDictionary>("part"))));
    }
    // The limit leaves room for the copied name and count but is a tenth of what the whole list
    // was shown to take, so a shared block would exceed it.
    EXPECT_LT(mallinfo2().uordblks, before + 10'000);
    TPNameValuePair back;
    ASSERT_TRUE(store.get("part", back));
    std::string name;
    int64_t count = 0;
    EXPECT_TRUE(back.get("name", name));
    EXPECT_TRUE(back.get("count", count));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(count, 7);
}

TEST(TPNameValuePairTest, Rendering) {
    TPNameValuePair store;
    std::string out;
    store.print(out);
    EXPECT_EQ(out, "<empty>\n");

    store.set("n", 1.5);
    store.set("b", true);
    store.print(out);
    EXPECT_EQ(out, "n = 1.500000\nb = 1\n");

    TPNameValuePair nested;
    nested.set("s", "text");
    TPNameValuePair rich;
    rich.set("d", nested);
    rich.insert("arr", 1);
    rich.insert("arr", "x");
    rich.set("date", TPObjectRef(TPDate::create(0)));
    rich.set("long", std::string(300, 'z'));
    // The string still holds the previous dump, so the exact comparison also shows that print()
    // starts afresh.
    rich.print(out);
    // The nested entry appears as plain "s", without the name of its parent d, while array
    // elements carry the array's key and their index.
    std::string expected = "d = <dictionary (1 entries)>:\ns = text\narr[0] = 1.000000\narr[1] = x\n";
    expected += "date = <unhandled value type 6>\n";
    // The prefix "long = " takes 7 of the 255 bytes that fit, which leaves 248 of the 300
    // characters.
    expected += "long = " + std::string(248, 'z');  // cut at 255 bytes, newline lost
    EXPECT_EQ(out, expected);

    TPLogCapture capture;
    store.print();
    // Two rendered lines arrive as one log entry.
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].category, kTPLogCategoryDirect);
    EXPECT_EQ(capture.entries()[0].word, TPLogLevelWord::Debug);
    EXPECT_EQ(capture.entries()[0].message, "n = 1.500000\nb = 1\n");
}

TEST(TPNameValuePairTest, PrintKeyValueAndCSV) {
    TPNameValuePair nested;
    nested.set("i", 7);
    TPNameValuePair store;
    store.set("s", "v");
    store.set("i", -1);
    store.set("r", 0.25);
    store.set("b", false);
    store.set("d", nested);
    store.insert("a", 1);
    store.insert("a", 2);
    store.set("t", TPObjectRef(TPDate::create(12.5)));
    store.set("data", TPObjectRef(TPData::create("x", 1)));
    {
        TPLogCapture capture;
        store.printCSV("top");
        std::vector<std::string> messages;
        for (auto& e : capture.entries()) {
            EXPECT_EQ(e.category, kTPLogCategoryGeneric);
            messages.push_back(e.message);
        }
        // Comparing the whole list fixes the order as well as the text: entries come out in the
        // order they were set, with the nested entry in the place of its dictionary.
        EXPECT_EQ(messages, (std::vector<std::string>{
                                "dictionary, top, key, s, value, v",
                                "dictionary, top, key, i, value, -1, 0xffffffff",
                                "dictionary, top, key, r, value, 0.25000000",
                                "dictionary, top, key, b, value, 0, [PLBoolean]",
                                "dictionary, top->d, key, i, value, 7, 0x00000007",
                                "dictionary, top, key, top->a.0, value, 1, 0x00000001",
                                "dictionary, top, key, top->a.1, value, 2, 0x00000002",
                                "dictionary, top, key, t, value, 12.50, [PLDate]",
                                "dictionary, top, key, data, un-printable value",
                            }));
    }
    {
        TPLogCapture capture;
        TPNameValuePair::printKeyValue(TPObjectRef(TPStr("d")), store.getDictionary()->get("d"), nullptr);
        // The key is a number, so this call must log nothing. The four expected lines come from
        // the calls before and after it.
        TPNameValuePair::printKeyValue(TPObjectRef(TPNumber::createInt32(1)), TPObjectRef(TPStr("x")), nullptr);
        TPNameValuePair::printKeyValue(TPObjectRef(TPStr("a")), store.getDictionary()->get("a"), nullptr);
        std::vector<std::string> messages;
        for (auto& e : capture.entries()) messages.push_back(e.message);
        EXPECT_EQ(messages, (std::vector<std::string>{"\td = <dictionary (1 entries)>:\n", "\ti = 7.000000\n",
                                                      "\ta[0] = 1.000000\n", "\ta[1] = 2.000000\n"}));
    }
}

TEST(TPNameValuePairTest, SerializeRoundTripsBothFormats) {
    TPNameValuePair nested;
    nested.set("inner", "value");
    TPNameValuePair store;
    store.set("i16", static_cast<short>(-5));
    store.set("i32", 70000);
    // -2^40 needs more than 32 bits, so the round trip fails if a format narrows the value.
    store.set("i64", static_cast<int64_t>(-1) << 40);
    store.set("real", 2.5);
    store.set("flag", true);
    // The two escaped bytes form one non-ASCII character in UTF-8, which both formats have to
    // carry.
    store.set("text", "h\xc3\xa9llo");
    // The explicit length keeps the leading zero byte and the two after it; the data must not be
    // treated as a C string.
    store.set("data", TPObjectRef(TPData::create("\0\1\2", 3)));
    store.set("nested", nested);
    store.insert("multi", 1);
    store.insert("multi", 2);

    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        TPNameValuePair::Data data;
        ASSERT_TRUE(binary ? store.serializeBinary(data) : store.serialize(data));
        CountingStore back;
        // This entry has to be gone after deserialize(), which replaces the contents and does not
        // merge into them. The counter is zeroed next so that only the replacement is counted.
        back.set("old", 1);
        back.changes = 0;
        ASSERT_TRUE(back.deserialize(data));
        EXPECT_EQ(back.changes, 1);
        EXPECT_FALSE(back.contains("old"));
        EXPECT_TRUE(TPEqual(back.getDictionary(), store.getDictionary()));
        // Containers are mutable: inserting into the restored array works in place.
        back.insert("multi", 3);
        EXPECT_EQ(back.count("multi"), 3);
    }
}

TEST(TPNameValuePairTest, DeserializeFailuresKeepContents) {
    CountingStore store;
    store.set("keep", 1);
    store.changes = 0;
    TPLogCapture capture;
    std::string garbage = "not a property list";
    // This input cannot be parsed at all; the array below is a valid property list that fails
    // later, because its top level is not a dictionary.
    EXPECT_FALSE(store.deserialize(TPNameValuePair::Data(garbage.begin(), garbage.end())));

    TPNameValuePair::Data arrayData;
    std::string error;
    ASSERT_TRUE(TPPropertyListCreateData(TPArray::create({TPNumber::createInt32(1)}), TPPropertyListFormat::XML,
                                         arrayData, &error));
    EXPECT_FALSE(store.deserialize(arrayData));
    EXPECT_EQ(capture.count("could not create intermediate property list - top-level value is not a dictionary"), 1u);
    // The reason given for the unparsable text is not fixed here, only the common beginning of the
    // message. Two matches mean one entry for each failed call.
    size_t intermediate = 0;
    for (auto& e : capture.entries())
        intermediate += e.message.rfind("could not create intermediate property list - ", 0) == 0;
    EXPECT_EQ(intermediate, 2u);
    EXPECT_TRUE(store.contains("keep"));
    EXPECT_EQ(store.changes, 0);
}

// ---------------------------------------------------------------------------
// Files

class TPNameValuePairFileTest : public ::testing::Test {
protected:
    // mkdtemp() writes the final name over the X characters, so the pattern has to be a writable
    // array, and it is copied to the member afterwards. The descriptor count is taken last, as the
    // baseline for TearDown().
    void SetUp() override {
        char pattern[] = "/tmp/tp_nvp_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fdsBefore_ = TPTestOpenDescriptorCount();
    }
    // Runs after each test of the fixture, so a descriptor left open by a load, a save or a failed
    // write is reported in the test that caused it.
    void TearDown() override {
        EXPECT_EQ(TPTestOpenDescriptorCount(), fdsBefore_) << "descriptor leak";
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    // Names come in the order readdir() gives, which is not sorted, so callers compare a list of
    // one name or just the size. A directory that cannot be opened gives an empty list.
    std::vector<std::string> entries(const std::string& dir) const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
    int fdsBefore_ = 0;
};

TEST_F(TPNameValuePairFileTest, SaveAndLoadBothFormats) {
    TPNameValuePair store;
    store.set("name", "terrapos");
    store.set("count", 3);
    std::string xml = dir_ + "/store.plist";
    std::string bin = dir_ + "/store.bplist";
    ASSERT_TRUE(store.saveToFile(xml.c_str()));
    ASSERT_TRUE(store.saveToBinaryFile(bin.c_str()));
    // The leading bytes show which format each method wrote; loadFromFile() is then given both
    // files without being told the format.
    EXPECT_EQ(readFile(xml).rfind("<?xml", 0), 0u);
    EXPECT_EQ(readFile(bin).rfind("bplist00", 0), 0u);
    for (const std::string& path : {xml, bin}) {
        TPNameValuePair back;
        ASSERT_TRUE(back.loadFromFile(path.c_str()));
        EXPECT_TRUE(TPEqual(back.getDictionary(), store.getDictionary()));
    }
    struct stat st;
    ASSERT_EQ(stat(xml.c_str(), &st), 0);
    // 0077 without 0055 leaves 0022, the write bits of group and others, so the check holds under
    // different umask settings.
    EXPECT_EQ(st.st_mode & 0077 & ~0055, 0u);  // never group/other writable
    EXPECT_EQ(entries(dir_).size(), 2u);  // no temporary files left
}

TEST_F(TPNameValuePairFileTest, LoadFailures) {
    TPNameValuePair store;
    store.set("keep", 1);
    {
        TPLogCapture capture;
        std::string missing = dir_ + "/missing.plist";
        EXPECT_FALSE(store.loadFromFile(missing.c_str()));
        // A missing file is logged, but below error level, unlike the directory and the damaged
        // file that follow.
        EXPECT_FALSE(capture.any(TPLogLevelWord::Error));
        EXPECT_EQ(capture.count("Error reading file " + missing + ": No such file or directory"), 1u);
    }
    {
        TPLogCapture capture;
        // Opening a directory read-only succeeds on Linux, so the message depends on the separate
        // directory check made before reading.
        EXPECT_FALSE(store.loadFromFile(dir_.c_str()));
        EXPECT_EQ(capture.count("Error reading file " + dir_ + ": Is a directory"), 1u);
        EXPECT_TRUE(capture.any(TPLogLevelWord::Error));
    }
    {
        std::string bad = dir_ + "/bad.plist";
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before it is loaded.
        std::ofstream(bad) << "garbage";
        TPLogCapture capture;
        EXPECT_FALSE(store.loadFromFile(bad.c_str()));
        EXPECT_EQ(capture.count("could not deserialize property list from " + bad), 1u);
    }
    // One check after all three failures: none of them may have touched the existing entry.
    EXPECT_TRUE(store.contains("keep"));
}

TEST_F(TPNameValuePairFileTest, AtomicWriteFailuresLeaveOldFileAndNoTemporary) {
    TPNameValuePair store;
    store.set("v", 1);
    // The bytes are not a property list, which is fine here because writeDataToFile() stores them
    // without looking at the format.
    TPNameValuePair::Data data = {'n', 'e', 'w'};

    // Target is a directory.
    std::string target = dir_ + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    {
        TPLogCapture capture;
        EXPECT_FALSE(store.writeDataToFile(target.c_str(), data));
        EXPECT_EQ(capture.count("Could not write data to disk " + target), 1u);
    }
    // The target must be the only name left, which shows that a failed write also removed its
    // temporary file.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});

    // Directory that does not exist.
    {
        std::string nowhere = dir_ + "/nowhere/file";
        TPLogCapture capture;
        EXPECT_FALSE(store.writeDataToFile(nowhere.c_str(), data));
        EXPECT_EQ(capture.count("Could not write data to disk " + nowhere), 1u);
    }

    // Unwritable directory (skipped when running as root, who may write anyway).
    std::string locked = dir_ + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    std::string old = locked + "/file";
    std::ofstream(old) << "old";
    // Mode 0500 still allows listing and reading but no new names, so the temporary file cannot be
    // created next to the target.
    ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
    if (geteuid() != 0) {
        TPLogCapture capture;
        EXPECT_FALSE(store.writeDataToFile(old.c_str(), data));
        EXPECT_EQ(capture.count("Could not write data to disk " + old), 1u);
        EXPECT_EQ(readFile(old), "old");
        EXPECT_EQ(entries(locked), std::vector<std::string>{"file"});
    }
    // The write permission has to come back, both for the successful write below and for deleting
    // the directory in TearDown().
    chmod(locked.c_str(), 0700);

    // Success replaces the old file and keeps its mode.
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    EXPECT_TRUE(store.writeDataToFile(old.c_str(), data));
    EXPECT_EQ(readFile(old), "new");
    struct stat st;
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(locked), std::vector<std::string>{"file"});

    // The empty path is refused at once; the other one ends in a slash, so no file name remains
    // after the last separator. Both are reported as a bad location and not as a failed write.
    for (const char* bad : {"", "/tmp/dir/"}) {
        TPLogCapture capture;
        EXPECT_FALSE(store.writeDataToFile(bad, data));
        EXPECT_EQ(capture.count(std::string("Could not create YKURL for file: ") + bad), 1u);
    }
    TPLogCapture capture;
    EXPECT_FALSE(store.writeDataToFile(nullptr, data));
    EXPECT_EQ(capture.count("Could not create YKURL for file: (null)"), 1u);
}

TEST_F(TPNameValuePairFileTest, RelativePathResolvesAgainstWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    TPNameValuePair store;
    store.set("v", 1);
    // The result is kept and checked only after changing back. The working directory belongs to
    // the whole process, so a failed assertion at this point would leave later tests in a
    // directory that TearDown() deletes.
    bool ok = store.saveToFile("relative.plist");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"relative.plist"});
}

}  // namespace

namespace {

// `levels` arrays, each holding the next twice: a few objects, 2^levels paths.
TPArrayRef diamondArray(int levels) {
    TPObjectRef next = TPStr("leaf");
    TPArrayRef top;
    // Both slots receive the same object, and the new array becomes the element of the next round,
    // so 40 levels need only 40 arrays and one string.
    for (int i = 0; i < levels; ++i) next = top = TPArray::create({next, next});
    return top;
}

TEST(TPNameValuePairTest, StoringAStoreCopiesSharedValuesOnceAndRefusesAmplified) {
    struct Row {
        int levels;
        bool stored;
    } rows[] = {{12, true}, {40, false}};
    // Followed along every path, 12 levels come to 4095 arrays and 4096 leaves, far below the
    // limit of 1048576 nodes; 40 levels come to about 10^12 leaves and must be refused.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.levels);
        TPNameValuePair payload;
        payload.set("graph", TPObjectRef(diamondArray(row.levels)));
        TPNameValuePair store;
        TPLogCapture capture;
        EXPECT_EQ(store.set("payload", payload), row.stored);
        TPNameValuePair back;
        // After a refusal the key must be absent too, so that no partly copied value stays in the
        // store.
        EXPECT_EQ(store.get("payload", back), row.stored);
        if (!row.stored) {
            EXPECT_EQ(capture.count("refusing to copy a dictionary value: the value expands to more than 1048576 nodes"),
                      1u);
            continue;
        }
        // A snapshot that keeps the source's sharing.
        TPObjectRef graph;
        ASSERT_TRUE(back.get("graph", graph));
        auto top = TPCast<TPArray>(graph);
        ASSERT_TRUE(top);
        TPObjectRef original;
        payload.get("graph", original);
        // The top array is a new object, so the store does not hold the source's own array, yet
        // both of its slots still refer to one shared element.
        EXPECT_NE(top, original);
        EXPECT_EQ(top->at(0), top->at(1));
    }
}

}  // namespace
