// MAC address texts: what reads as an address, why the rest does not, and
// that failure leaves the output alone and throws nothing.
#include "Shared/Foundation/TPMacAddressText.h"

#include <gtest/gtest.h>

namespace {

using R = TPMacAddressTextResult;

// Runs each text through both readers, since a text can pass the scan and still be refused as a
// 48-bit address.
TEST(TPMacAddressText, ReadsColonGroupsAndRefusesEverythingElse) {
    struct Row {
        const char* label;
        // A std::string and not a C string, so that the row with an embedded NUL keeps all its 17
        // characters.
        std::string text;
        R scan;
        bool address;  // a 48-bit address for TPMacAddressFromText
        uint64_t value;
    };
    // The last row shows the readers differ: the groups after "123" fill 40 bits, so its 1 lands
    // at bit 48 and no longer fits. The non-ASCII row is 18 bytes but 17 units, so it passes the
    // length rule and fails on its characters.
    const Row rows[] = {
        {"canonical", "12:34:56:78:9A:BC", R::Address, true, 0x123456789ABCull},
        {"lower case", "ab:cd:ef:01:23:45", R::Address, true, 0xABCDEF012345ull},
        {"leading zeros left out", "1:2:3:4:5:6", R::Address, true, 0x010203040506ull},
        {"all zeros", "00:00:00:00:00:00", R::Address, true, 0},
        {"too short", "1:2:3:4:5", R::BadLength, false, 0},
        {"too long", "112:34:56:78:9A:BC", R::BadLength, false, 0},
        {"empty", "", R::BadLength, false, 0},
        {"five groups", "12:34:56:78:9ABC", R::NotGroups, false, 0},
        {"seven groups", "1:2:3:4:5:6:7:8", R::NotGroups, false, 0},
        {"empty group", "12:34:56:78:9A:", R::NotGroups, false, 0},
        {"dashes", "12-34-56-78-9A-BC", R::NotGroups, false, 0},
        {"not hexadecimal", "12:34:56:78:9A:BG", R::NotGroups, false, 0},
        {"non-ASCII letter", "12:34:56:78:9A:B\xC3\x87", R::NotGroups, false, 0},
        {"embedded NUL", std::string("12:34:56:7\0:9A:BC", 17), R::NotGroups, false, 0},
        {"groups beyond 48 bits", "123:45:67:89:AB:C", R::Address, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // No row spells 7, so finding it afterwards proves that nothing was written.
        uint64_t scanned = 7;
        EXPECT_EQ(TPMacAddressScanText(row.text, scanned), row.scan);
        if (row.scan != R::Address) {
            EXPECT_EQ(scanned, 7u);  // untouched
        }
        uint64_t out = 7;
        EXPECT_EQ(TPMacAddressFromText(row.text, out), row.address);
        EXPECT_EQ(out, row.address ? row.value : 7u);
    }
}

TEST(TPMacAddressText, WritesTheCanonicalFormOnlyFor48Bits) {
    EXPECT_EQ(TPMacAddressToText(0x123456789ABCull), "12:34:56:78:9A:BC");
    EXPECT_EQ(TPMacAddressToText(0x0102030405ull), "00:01:02:03:04:05");
    // Bit 48 alone is the smallest value that does not fit.
    EXPECT_EQ(TPMacAddressToText(0x1000000000000ull), "");
    uint64_t back = 0;
    // The largest value that fits survives the way to text and back.
    ASSERT_TRUE(TPMacAddressFromText(TPMacAddressToText(0xFFFFFFFFFFFFull), back));
    EXPECT_EQ(back, 0xFFFFFFFFFFFFull);
}

}  // namespace
