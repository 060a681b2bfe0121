// The decoder's own container limits. The encoder never writes more than
// the limit, so these bodies are made by hand, as a hostile peer would send
// them: the decoder must refuse them by itself.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "System/IPC/TPIPCFrame.h"

namespace {

constexpr uint8_t kBool = 0x05, kArray = 0x07, kDictionary = 0x08;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// {"a": [false × n]}
std::vector<uint8_t> arrayBody(uint32_t n) {
    std::vector<uint8_t> out = {kDictionary};
    put32(out, 1);
    put32(out, 1);
    out.push_back('a');
    out.push_back(kArray);
    put32(out, n);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(kBool);
        out.push_back(0);
    }
    return out;
}

// {"0": true, "1": true, ...} with n keys
std::vector<uint8_t> dictionaryBody(uint32_t n) {
    std::vector<uint8_t> out = {kDictionary};
    put32(out, n);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string key = std::to_string(i);
        put32(out, static_cast<uint32_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(kBool);
        out.push_back(1);
    }
    return out;
}

TPIPCFrameError decode(const std::vector<uint8_t>& body, TPDictionaryRef& out) {
    return TPIPCDecodeBody(body.data(), body.size(), {}, out);
}

TEST(TPIPCFrameDecodeLimits, ContainerCountsAreCheckedByTheDecoder) {
    struct Row {
        const char* name;
        std::vector<uint8_t> (*make)(uint32_t);
    };
    const Row rows[] = {{"array", arrayBody}, {"dictionary", dictionaryBody}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TPDictionaryRef out;
        EXPECT_EQ(decode(row.make(kTPIPCMaxContainerCount), out), TPIPCFrameError::None);
        ASSERT_TRUE(out);
        out = nullptr;
        EXPECT_EQ(decode(row.make(kTPIPCMaxContainerCount + 1), out), TPIPCFrameError::TooManyEntries);
        EXPECT_FALSE(out);
    }
}

}  // namespace
