/*
 * Checks the value classes through their public calls: numbers, strings, dictionaries, arrays,
 * UUIDs, errors and file descriptors. Each test builds its own values and shares no state with the
 * others, so they can run in any order. Bad input is expected to show up as a null reference or a
 * false return, which the tests check directly. Several cases pin down ownership, by changing or
 * destroying one object and then looking at another.
 */
#include "System/Value/TPValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

#include "System/Value/TPError.h"
#include "System/Value/TPFileDescriptor.h"

namespace {

TEST(TPNumberTest, ExactConversionTable) {
    struct Row {
        TPNumberRef n;
        bool int16, int32, int64, dbl;
    };
    // A conversion must succeed only when the value survives exactly. For example, 4000000000
    // exceeds the int32 maximum of 2147483647 yet fits a double, while 2.5 fits nothing but a
    // double. The double 9223372036854775808.0 is one past INT64_MAX, so getInt64 must refuse it.
    const Row rows[] = {
        {TPNumber::createInt32(5), true, true, true, true},
        {TPNumber::createInt64(40000), false, true, true, true},
        {TPNumber::createInt64(4000000000LL), false, false, true, true},
        {TPNumber::createInt64(INT64_MAX), false, false, true, false},  // 2^63-1 is not a double
        {TPNumber::createUInt64(UINT64_MAX), false, false, false, false},
        {TPNumber::createDouble(2.0), true, true, true, true},
        {TPNumber::createDouble(2.5), false, false, false, true},
        {TPNumber::createDouble(9223372036854775808.0), false, false, false, true},
        {TPNumber::createDouble(NAN), false, false, false, true},
        {TPNumber::createInt16(-32768), true, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.n->description());
        int16_t a;
        int32_t b;
        int64_t c;
        double d;
        EXPECT_EQ(row.n->getInt16(a), row.int16);
        EXPECT_EQ(row.n->getInt32(b), row.int32);
        EXPECT_EQ(row.n->getInt64(c), row.int64);
        EXPECT_EQ(row.n->getDouble(d), row.dbl);
    }
}

TEST(TPNumberTest, KindIsRememberedAndEqualityIsNumeric) {
    EXPECT_EQ(TPNumber::createInt16(1)->kind(), TPNumber::Kind::Int16);
    EXPECT_EQ(TPNumber::createUInt64(7)->kind(), TPNumber::Kind::Int64);
    EXPECT_TRUE(TPNumber::createInt32(3)->isEqual(*TPNumber::createDouble(3.0)));
    EXPECT_FALSE(TPNumber::createInt32(3)->isEqual(*TPNumber::createDouble(3.5)));
    // Both operands have the same 64 bits set, so a comparison of raw bits would wrongly call them
    // equal.
    EXPECT_FALSE(TPNumber::createUInt64(UINT64_MAX)->isEqual(*TPNumber::createInt64(-1)));
    // Numbers that compare equal must hash alike, whatever kind they were created as.
    EXPECT_EQ(TPNumber::createInt32(3)->hash(), TPNumber::createDouble(3.0)->hash());
}

TEST(TPStringTest, RejectsInvalidUTF8) {
    EXPECT_TRUE(TPString::create("caf\xc3\xa9"));
    const char* bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(TPString::create(b));
    }
}

TEST(TPDictionaryTest, KeepsInsertionOrderAcrossIndexThreshold) {
    auto d = TPDictionary::create();
    // Keys go in descending, from k39 at i = 0 to k0 at i = 39, so insertion order differs from
    // sorted order.
    for (int i = 0; i < 40; ++i) d->set("k" + std::to_string(39 - i), TPNumber::createInt32(i));
    ASSERT_EQ(d->count(), 40u);
    EXPECT_EQ(d->entries().front().first, "k39");
    d->set("k39", TPNumber::createInt32(100));  // replacing keeps the position
    EXPECT_EQ(d->entries().front().first, "k39");
    // Removing k20 from the middle shifts k0 from position 39 to 38, and the lookup below must
    // still find its value, 39.
    EXPECT_TRUE(d->remove("k20"));
    EXPECT_FALSE(d->contains("k20"));
    EXPECT_EQ(d->getAs<TPNumber>("k0")->int64Value(), 39);
    EXPECT_FALSE(d->set("x", nullptr));
    auto copy = d->mutableCopy();
    copy->set("new", TPBoolean::trueValue());
    EXPECT_FALSE(d->contains("new"));
    EXPECT_TRUE(copy->contains("k0"));
}

TEST(TPContainerTest, DeepTreesCopyAndFreeWithoutRecursion) {
    TPObjectRef root = TPArray::create();
    auto leaf = TPCast<TPArray>(root);
    for (int i = 0; i < 200000; ++i) {
        auto next = (i % 2) ? TPObjectRef(TPArray::create()) : TPObjectRef(TPDictionary::create());
        if (auto a = TPCast<TPArray>(root)) {
            (void)a;
        }
        // Each pass wraps the tree so far in a new array, giving 200000 levels. The holder must
        // take the old root before root is reassigned.
        auto holder = TPArray::create();
        holder->append(root);
        root = holder;
    }
    auto copy = TPCast<TPArray>(root)->deepCopy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), root.get());
    // Freeing one level per stack frame could exhaust the stack at this depth.
    root.reset();
    copy.reset();
}

TEST(TPUUIDTest, ParsesAndPrintsCanonicalText) {
    auto u = TPUUID::createFromString("e2c56db5-dffb-48d2-b060-d0f5a71096e0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    // One hyphen is missing but a trailing x keeps the length at 36, so a length check alone would
    // not reject it.
    EXPECT_FALSE(TPUUID::createFromString("e2c56db5dffb-48d2-b060-d0f5a71096e0x"));
    EXPECT_FALSE(TPUUID::createFromString("g2c56db5-dffb-48d2-b060-d0f5a71096e0"));
    auto r = TPUUID::create();
    // The high four bits of byte 6 carry the UUID version, 4 for random ones.
    EXPECT_EQ(r->bytes()[6] >> 4, 4);
    EXPECT_FALSE(r->isEqual(*TPUUID::create()));
}

TEST(TPErrorTest, EqualityIncludesUserInfo) {
    auto info = TPDictionary::create();
    info->set("k", TPStr("v"));
    // The copy is a separate dictionary, so equality has to compare contents rather than
    // references.
    EXPECT_TRUE(TPError::create("d", 5, info)->isEqual(*TPError::create("d", 5, info->mutableCopy())));
    EXPECT_FALSE(TPError::create("d", 5)->isEqual(*TPError::create("d", 5, info)));
    EXPECT_EQ(TPError::create("d", 5)->description(), "Error Domain=d Code=5");
}

TEST(TPFileDescriptorTest, OwnsItsDuplicate) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Declared outside the block so the number can be probed after the value is gone.
    int held;
    {
        auto v = TPFileDescriptor::createWithDuplicate(fds[0]);
        ASSERT_TRUE(v);
        held = v->fd();
        EXPECT_NE(held, fds[0]);
        int copy = v->copyDescriptor();
        EXPECT_GE(copy, 0);
        // The caller owns what copyDescriptor returns and must close it.
        close(copy);
    }
    EXPECT_EQ(fcntl(held, F_GETFD), -1);  // closed with the value
    EXPECT_FALSE(TPFileDescriptor::createWithDuplicate(-1));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
