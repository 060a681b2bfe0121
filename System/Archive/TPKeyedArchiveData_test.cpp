// Keyed archive through bytes (binary property list).
#include <gtest/gtest.h>

#include "System/Archive/TPKeyedArchive.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Value/TPError.h"

namespace {

// Checks the byte layer from end to end. One graph is written with archivedData and read back both
// without a class list and with one, and must equal the original each time. Inputs that are not
// archives must fail with text that tells which stage refused them: the property list parser or
// the archive decoder.
TEST(KeyedArchiveDataTest, DictionaryOfPropertyListValuesRoundTripsThroughBytes) {
    auto payload = TPDictionary::create();
    payload->set("kTPConnectionMessageSubscribeKey", TPBoolean::trueValue());
    payload->set("kTPConnectionMessageDesiredAccuracyKey", TPNumber::createDouble(-1.0));
    // Lies below the 32-bit minimum of -2147483648, so a narrowing to 32 bits on the way would
    // show.
    payload->set("count", TPNumber::createInt64(-5000000000ll));
    payload->set("name", TPStr("com.example.app"));
    // The explicit length matters: read as a C string, this value would end at its first byte.
    payload->set("blob", TPData::create("\x00\x01\xff", 3));
    payload->set("when", TPDate::create(7.25));
    payload->set("list", TPArray::create({TPStr("a"), TPDictionary::create(), TPUUID::create(), TPNull::null()}));
    payload->set("error", TPError::create("kTPErrorDomain", 1));

    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(TPKeyedArchiver::archivedData(payload, bytes, &error)) << error;
    ASSERT_GT(bytes.size(), 8u);
    // The size check above must come first, since begin() + 8 is valid only with at least eight
    // bytes.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");

    auto plain = TPKeyedUnarchiver::unarchivedObject(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_TRUE(plain->isEqual(*payload)) << plain->description();

    const std::vector<std::string> allowed = {"TPDictionary", "TPArray", "TPString", "TPNumber", "TPBoolean",
                                              "TPData",       "TPDate",  "TPUUID",   "TPNull",   "TPError"};
    auto secure = TPKeyedUnarchiver::unarchivedObjectOfClasses(allowed, bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(secure) << error;
    EXPECT_TRUE(secure->isEqual(*payload));
    // Several classes of the payload are absent here, so the check below matches only the wording
    // they share and not a class name.
    const std::vector<std::string> noData = {"TPDictionary", "TPArray", "TPString", "TPNumber"};
    EXPECT_FALSE(TPKeyedUnarchiver::unarchivedObjectOfClasses(noData, bytes.data(), bytes.size(), &error));
    EXPECT_NE(error.find("is not allowed"), std::string::npos) << error;
}

TEST(KeyedArchiveDataTest, BytesThatAreNotAnArchiveFail) {
    std::string error;
    EXPECT_FALSE(TPKeyedUnarchiver::unarchivedObject(nullptr, 0, &error));
    EXPECT_FALSE(error.empty());
    // Starts with the real header, so a check of the first eight bytes alone would accept it.
    const uint8_t junk[] = "bplist00 not really";
    EXPECT_FALSE(TPKeyedUnarchiver::unarchivedObject(junk, sizeof junk, &error));
    EXPECT_NE(error.find("not a property list"), std::string::npos) << error;
    // A valid property list that is not an archive.
    std::vector<uint8_t> plist;
    ASSERT_TRUE(TPPropertyListCreateData(TPArray::create({TPStr("x")}), TPPropertyListFormat::Binary, plist, &error));
    EXPECT_FALSE(TPKeyedUnarchiver::unarchivedObject(plist.data(), plist.size(), &error));
    EXPECT_NE(error.find("not a dictionary"), std::string::npos) << error;
}

}  // namespace
