#include "System/Value/TPValueTree.h"

#include <gtest/gtest.h>

#include <chrono>

#include "System/Archive/TPKeyedArchive.h"
#include "System/IPC/TPIPCFrame.h"
#include "System/Preferences/TPPreferencesDomain.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {

// `levels` arrays, each holding the next one twice, with a string at the
// bottom: a handful of distinct objects that expand to 2^(levels+1) - 1 nodes.
TPArrayRef diamond(int levels) {
    TPObjectRef next = TPStr("leaf");
    TPArrayRef top;
    for (int i = 0; i < levels; ++i) {
        top = TPArray::create({next, next});
        next = top;
    }
    return top;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TPValueTreeTest, MeasureCountsSharedReferencesInFull) {
    TPValueTreeSize size;
    ASSERT_TRUE(TPValueTreeMeasure(diamond(10), {}, &size, nullptr));
    EXPECT_EQ(size.nodes, (1u << 11) - 1);
    EXPECT_EQ(size.bytes, 4u << 10);  // 1024 leaves of 4 bytes

    auto dict = TPDictionary::create();
    dict->set("key", TPData::create("abcdef", 6));
    ASSERT_TRUE(TPValueTreeMeasure(dict, {}, &size, nullptr));
    EXPECT_EQ(size.nodes, 2u);
    EXPECT_EQ(size.bytes, 9u);  // key and data
}

TEST(TPValueTreeTest, AmplifiedAndCyclicValuesAreRefusedQuickly) {
    auto cyclic = TPArray::create();
    auto inner = TPArray::create({TPStr("x")});
    cyclic->append(inner);
    inner->append(cyclic);
    struct Row {
        const char* name;
        TPObjectRef value;
        const char* error;
    } rows[] = {
        {"64-level diamond", diamond(64), "nodes"},
        {"cycle", cyclic, "cycle"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto start = std::chrono::steady_clock::now();
        std::string why;
        EXPECT_FALSE(TPValueTreeMeasure(row.value, {}, nullptr, &why));
        EXPECT_NE(why.find(row.error), std::string::npos) << why;
        EXPECT_EQ(TPValueCopyTree(row.value, {}, &why), nullptr);
        EXPECT_LT(secondsSince(start), 5.0);
    }
    // Break the cycle so that the test leaks nothing.
    inner->removeAll();
}

TEST(TPValueTreeTest, DeepCopyKeepsSharingInsteadOfExpanding) {
    // 2^61 nodes as a tree: only a copy that keeps the sharing finishes.
    TPArrayRef source = diamond(60);
    TPArrayRef copy = source->deepCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    auto first = TPCast<TPArray>(copy->at(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, copy->at(1));        // still one shared child
    EXPECT_NE(first, source->at(0));      // but a copy of it
    first->append(TPStr("changed"));
    EXPECT_EQ(TPCast<TPArray>(source->at(0))->count(), 2u);  // the source is untouched
}

// Each decoder meets the diamond as its wire form and must refuse it with a
// readable error, while a small one still decodes.
TEST(TPValueTreeTest, DecodersRefuseAmplifiedInput) {
    std::vector<uint8_t> bplist, archive, small;
    std::string error;
    ASSERT_TRUE(TPPropertyListCreateData(diamond(40), TPPropertyListFormat::Binary, bplist, &error)) << error;
    ASSERT_LT(bplist.size(), 2048u);
    ASSERT_TRUE(TPKeyedArchiver::archivedData(diamond(40), archive, &error)) << error;
    ASSERT_LT(archive.size(), 4096u);
    ASSERT_TRUE(TPPropertyListCreateData(diamond(8), TPPropertyListFormat::Binary, small, &error));

    auto start = std::chrono::steady_clock::now();
    error.clear();
    EXPECT_EQ(TPPropertyListCreateWithData(bplist.data(), bplist.size(), nullptr, &error), nullptr);
    EXPECT_NE(error.find("expands to more than"), std::string::npos) << error;
    EXPECT_NE(TPPropertyListCreateWithData(small.data(), small.size(), nullptr, &error), nullptr);

    error.clear();
    EXPECT_EQ(TPKeyedUnarchiver::unarchivedObject(archive.data(), archive.size(), &error), nullptr);
    EXPECT_NE(error.find("expands to more than"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "TPString"}, archive.data(), archive.size(),
                                                           &error),
              nullptr);
    EXPECT_NE(error.find("expands to more than"), std::string::npos) << error;

    TPDictionaryRef preferences;
    auto wrapped = TPDictionary::create();
    wrapped->set("Defaults", diamond(40));
    std::vector<uint8_t> file;
    ASSERT_TRUE(TPPropertyListCreateData(wrapped, TPPropertyListFormat::Binary, file, &error));
    error.clear();
    EXPECT_FALSE(TPPreferencesDomain::parseFileContents(file.data(), file.size(), preferences, &error));
    EXPECT_NE(error.find("expands to more than"), std::string::npos) << error;
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(TPValueTreeTest, DecoderLimitsAreExactAtTheEdge) {
    // diamond(9) is 1023 nodes and 2048 bytes.
    std::vector<uint8_t> bplist, xml, archive;
    std::string error;
    ASSERT_TRUE(TPPropertyListCreateData(diamond(9), TPPropertyListFormat::Binary, bplist, &error));
    ASSERT_TRUE(TPPropertyListCreateData(diamond(9), TPPropertyListFormat::XML, xml, &error));
    ASSERT_TRUE(TPKeyedArchiver::archivedData(diamond(9), archive, &error));
    struct Row {
        uint64_t nodes, bytes;
        bool accepted;
    } rows[] = {{1023, 2048, true}, {1022, 2048, false}, {1023, 2047, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.nodes) + " nodes, " + std::to_string(row.bytes) + " bytes");
        TPPropertyListLimits limits;
        limits.tree = {row.nodes, row.bytes};
        EXPECT_EQ(TPPropertyListCreateWithData(bplist.data(), bplist.size(), nullptr, &error, limits) != nullptr,
                  row.accepted);
        EXPECT_EQ(TPPropertyListCreateWithData(xml.data(), xml.size(), nullptr, &error, limits) != nullptr,
                  row.accepted);
        // The archive's built-in containers count as nodes of their own too:
        // it is bounded, not exact, so only the refusal is checked.
        if (!row.accepted) {
            EXPECT_EQ(TPKeyedUnarchiver::unarchivedObject(archive.data(), archive.size(), &error, limits.tree),
                      nullptr);
        }
    }
}

TEST(TPValueTreeTest, FrameEncoderStopsAtTheFrameBound) {
    auto message = TPDictionary::create();
    message->set("payload", diamond(30));  // as deep as a frame allows
    TPIPCEncodedFrame frame;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TPIPCEncodeFrame(*message, 0, 1, 0, frame), TPIPCFrameError::BodyTooLarge);
    EXPECT_LT(secondsSince(start), 10.0);
}

}  // namespace
