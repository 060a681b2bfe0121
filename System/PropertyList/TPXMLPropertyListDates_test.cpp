// XML dates whose fraction rounds to a whole second: they read inside the
// second they were written in, and write back as XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/PropertyList/TPPropertyList.h"

namespace {

std::string plistXML(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(TPXMLPropertyListDates, FractionsNearOneStayInTheirSecond) {
    struct Row {
        const char* date;
        double below;  // the whole second after the written one, absolute time
    };
    const Row rows[] = {
        {"9999-12-31T23:59:59.999999Z", 252423993600.0},  // the end of the writable range
        {"2001-01-01T00:00:00.99999999999999999Z", 1.0},
        {"2000-12-31T23:59:59.99999999999999999Z", 0.0},  // a negative time
        {"1969-12-31T23:59:59.9999999999999Z", -978307200.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.date);
        const std::string xml = plistXML(std::string("<date>") + row.date + "</date>");
        std::string error;
        auto date = TPCast<TPDate>(TPPropertyListCreateWithData(reinterpret_cast<const uint8_t*>(xml.data()),
                                                                xml.size(), nullptr, &error));
        ASSERT_TRUE(date) << error;
        EXPECT_LT(date->absoluteTime(), row.below);
        EXPECT_GT(date->absoluteTime(), row.below - 1.0);
        std::vector<uint8_t> out;
        ASSERT_TRUE(TPPropertyListCreateData(date, TPPropertyListFormat::XML, out, &error)) << error;
        // The written date names the same second.
        EXPECT_NE(std::string(out.begin(), out.end()).find(std::string(row.date, 19)), std::string::npos);
    }
}

}  // namespace
