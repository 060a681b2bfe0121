// The base64 text of XML <data>: padding ends the data, so symbols after it
// are refused even when the total length is a multiple of four.

#include <gtest/gtest.h>

#include <string>

#include "System/PropertyList/TPPropertyList.h"
#include "System/Value/TPValue.h"

namespace {

TPObjectRef decodeData(const std::string& base64, std::string* errorOut) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><data>" + base64 +
                            "</data></plist>\n";
    return TPPropertyListCreateWithData(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), nullptr, errorOut);
}

TEST(TPXMLPropertyListData, Base64PaddingEndsTheData) {
    struct Row {
        const char* text;
        const char* bytes;  // nullptr: refused
    };
    const Row rows[] = {
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QU\nJD\n", "ABC"},
        {"QQ==QUJD", nullptr},  // four more symbols after the padding
        {"QUI=QUJD", nullptr},
        {"QQ=Q", nullptr},
        {"Q===", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        TPObjectRef value = decodeData(row.text, &error);
        if (!row.bytes) {
            EXPECT_FALSE(value);
            EXPECT_NE(error.find("base64"), std::string::npos) << error;
            continue;
        }
        auto data = TPCast<TPData>(value);
        ASSERT_TRUE(data) << error;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), row.bytes);
    }
}

}  // namespace
