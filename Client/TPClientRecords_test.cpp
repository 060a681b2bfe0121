/*
 * Checks the location payload codec, the invalid template and the enum names, mostly against
 * tables of inputs. Helpers build records that differ in latitude and payloads whose data and
 * count can disagree, so a decode shows which record was picked or that the template came back.
 * Key names are written as literals, so a changed key constant makes the tests fail instead of
 * following along.
 */
#include "Client/TPClientRecords.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Shared/Foundation/TPNameValuePair.h"

namespace {

// Starts from the template, so the raw fields stay unset and only the fields assigned here differ
// from the invalid record.
TPClientLocation fix(double latitude, double timestamp) {
    TPClientLocation l = kTPClientLocationInvalid;
    l.coordinate = {latitude, 10.75};
    l.horizontalAccuracy = 5.0;
    l.timestamp = timestamp;
    l.floor = 3;
    return l;
}

// Packed fields are read by value: a reference to one may be misaligned.
template <class T>
T byValue(T v) {
    return v;
}

// Comparing bytes also catches differences that == on doubles hides, such as 0.0 against -0.0. It
// relies on the record being packed, with no padding whose content could vary.
bool sameBytes(const TPClientLocation& a, const TPClientLocation& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds data and count independently so that they can contradict each other. The extra bytes are
// a zero-filled tail after the records, and a null count leaves the key out altogether.
TPNameValuePair payloadWith(const std::vector<TPClientLocation>& records, size_t extraBytes, TPObjectRef count) {
    std::vector<uint8_t> bytes(records.size() * sizeof(TPClientLocation) + extraBytes);
    // With no records the source pointer may be null, which memcpy does not permit even for a size
    // of zero.
    if (!records.empty()) std::memcpy(bytes.data(), records.data(), records.size() * sizeof(TPClientLocation));
    TPNameValuePair p;
    p.set("Locations", TPObjectRef(TPData::create(std::move(bytes))));
    if (count) p.set("LocationCount", count);
    return p;
}

TEST(TPClientRecordsTest, TemplateHasTheDefaults) {
    const TPClientLocation& t = kTPClientLocationInvalid;
    EXPECT_EQ(byValue(t.suitability), 65535);
    EXPECT_EQ(byValue(t.horizontalAccuracy), -1.0);
    EXPECT_EQ(byValue(t.verticalAccuracy), -1.0);
    EXPECT_EQ(byValue(t.speed), -1.0);
    EXPECT_EQ(byValue(t.course), -1.0);
    EXPECT_EQ(byValue(t.timestamp), -1.0);
    EXPECT_EQ(byValue(t.lifespan), -1.0);
    EXPECT_EQ(byValue(t.rawCourse), -1.0);
    EXPECT_EQ(byValue(t.floor), 2147483647);
    EXPECT_EQ(byValue(t.coordinate.latitude), 0.0);
    EXPECT_EQ(byValue(t.integrity), 0u);
    EXPECT_FALSE(TPClientLocationHasRawFields(t));
}

// Each record's latitude equals its position, so an expected latitude of 2 proves that the second
// of three was decoded. The INT32_MAX row asks for 300,647,710,580 bytes, which needs the
// decoder's 64-bit product.
TEST(TPClientRecordsTest, DecodeTable) {
    std::vector<TPClientLocation> three = {fix(1, 100), fix(2, 200), fix(3, 300)};
    struct Row {
        const char* what;
        TPNameValuePair payload;
        bool ok;
        double latitude;
    } rows[] = {
        {"three records, count 3", payloadWith(three, 0, TPNumber::createInt32(3)), true, 3},
        {"count 2 of three", payloadWith(three, 0, TPNumber::createInt32(2)), true, 2},
        {"trailing bytes", payloadWith(three, 7, TPNumber::createInt32(3)), true, 3},
        {"count 0", payloadWith(three, 0, TPNumber::createInt32(0)), false, 0},
        {"negative count", payloadWith(three, 0, TPNumber::createInt32(-1)), false, 0},
        {"no count", payloadWith(three, 0, nullptr), false, 0},
        {"count is text", payloadWith(three, 0, TPStr("3")), false, 0},
        {"count too big for int", payloadWith(three, 0, TPNumber::createInt64(int64_t{1} << 33)), false, 0},
        {"data one byte short", payloadWith({fix(1, 1), fix(2, 2)}, 0, TPNumber::createInt32(3)), false, 0},
        {"huge count", payloadWith(three, 0, TPNumber::createInt32(INT32_MAX)), false, 0},
        {"empty data", payloadWith({}, 0, TPNumber::createInt32(1)), false, 0},
        {"missing data", TPNameValuePair(), false, 0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        TPClientLocation out;
        // The 0xab fill ensures that a template found after a failure was written by the decoder
        // and was not there beforehand.
        std::memset(&out, 0xab, sizeof out);
        EXPECT_EQ(TPClientDecodeLocationPayload(&out, row.payload), row.ok);
        if (row.ok) {
            EXPECT_EQ(byValue(out.coordinate.latitude), row.latitude);
        } else {
            EXPECT_TRUE(sameBytes(out, kTPClientLocationInvalid));
        }
    }
    // Data shorter than count x 140 by a single byte.
    std::vector<uint8_t> bytes(2 * sizeof(TPClientLocation) - 1);
    TPNameValuePair shortBy1;
    shortBy1.set("Locations", TPObjectRef(TPData::create(bytes)));
    shortBy1.set("LocationCount", 2);
    TPClientLocation out;
    EXPECT_FALSE(TPClientDecodeLocationPayload(&out, shortBy1));
    EXPECT_FALSE(TPClientDecodeLocationPayload(nullptr, shortBy1));
}

TEST(TPClientRecordsTest, EncodeDecodeIsByteIdentical) {
    TPClientLocation in = fix(59.9139, 700000000.5);
    // This assignment is what makes the raw-field check below true, since fix leaves the raw
    // fields at their template values.
    in.rawCoordinate = {59.91, 10.74};
    in.integrity = 75;
    TPNameValuePair payload;
    ASSERT_TRUE(TPClientEncodeLocationPayload(&in, payload));
    int count = 0;
    ASSERT_TRUE(payload.get("LocationCount", count));
    EXPECT_EQ(count, 1);
    // Read back as an object as well, because a plain int read does not show which number kind was
    // stored.
    TPObjectRef value;
    ASSERT_TRUE(payload.get("LocationCount", value));
    EXPECT_EQ(TPCast<TPNumber>(value)->kind(), TPNumber::Kind::Int32);
    TPClientLocation out;
    ASSERT_TRUE(TPClientDecodeLocationPayload(&out, payload));
    EXPECT_TRUE(sameBytes(in, out));
    EXPECT_TRUE(TPClientLocationHasRawFields(out));
    EXPECT_FALSE(TPClientEncodeLocationPayload(nullptr, payload));
}

// Values 1 and 5 have no registration name, so the table covers gaps inside the range as well as
// both ends and negatives.
TEST(TPClientRecordsTest, EnumNames) {
    struct Row {
        int32_t value;
        const char* registration;
        const char* authorization;
    } rows[] = {
        {0, "kTPClientRegistrationResultAllowedAlways", "kTPClientAuthorizationStatusNotDetermined"},
        {1, "UNKNOWN", "kTPClientAuthorizationStatusRestricted"},
        {2, "kTPClientRegistrationResultFailedUserDenied", "kTPClientAuthorizationStatusDenied"},
        {3, "kTPClientRegistrationResultFailedBlacklisted", "kTPClientAuthorizationStatusAuthorized"},
        {4, "kTPClientRegistrationResultFailedUnavailable", "UNKNOWN"},
        {5, "UNKNOWN", "UNKNOWN"},
        {6, "kTPClientRegistrationResultRequiresAgent", "UNKNOWN"},
        {7, "kTPClientRegistrationResultMissing", "UNKNOWN"},
        {8, "UNKNOWN", "UNKNOWN"},
        {-1, "UNKNOWN", "UNKNOWN"},
        {INT32_MIN, "UNKNOWN", "UNKNOWN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(TPClientRegistrationResultToString(row.value), row.registration);
        EXPECT_STREQ(TPClientAuthorizationStatusToString(row.value), row.authorization);
    }
}

}  // namespace
