#include "System/Value/TPValueArena.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "System/Value/TPValue.h"

namespace {

// Values from several blocks outlive their arena and die in any order, on
// any thread; each keeps its value (AddressSanitizer checks that no block is
// freed while a value in it lives, and LeakSanitizer that every block is).
TEST(TPValueArenaTest, ValuesOutliveTheArenaAndDieOnAnyThread) {
    std::vector<TPNumberRef> numbers;
    std::vector<TPDataRef> data;
    {
        TPValueArena arena(64);
        for (int i = 0; i < 3000; ++i) {
            numbers.push_back(arena.make<TPNumber>(TPNumber::Token{}, TPNumber::Kind::Int64, int64_t{i}));
            const uint8_t bytes[3] = {static_cast<uint8_t>(i), 1, 2};
            data.push_back(arena.makeWithCopy<TPData>(bytes, sizeof bytes, TPData::Token{}, TPData::Beside{}));
        }
        // One value dies while its block is still being filled.
        numbers.front().reset();
    }
    std::vector<TPNumberRef> odd;
    for (size_t i = 1; i < numbers.size(); i += 2) odd.push_back(std::move(numbers[i]));
    std::thread other([&odd] {
        for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(odd[i]->int64Value(), static_cast<int64_t>(2 * i + 1));
        odd.clear();
    });
    for (size_t i = 2; i < numbers.size(); i += 2) {
        EXPECT_EQ(numbers[i]->int64Value(), static_cast<int64_t>(i));
        numbers[i].reset();
    }
    other.join();
    for (size_t i = data.size(); i-- > 0;) {
        ASSERT_EQ(data[i]->length(), 3u);
        EXPECT_EQ(data[i]->bytes()[0], static_cast<uint8_t>(i));
        EXPECT_EQ(data[i]->vector(), (std::vector<uint8_t>{static_cast<uint8_t>(i), 1, 2}));
        data[i].reset();
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A value's bytes are unusable once it dies, though its block lives on.
TEST(TPValueArenaDeathTest, UseOfADeadValueIsReported) {
    EXPECT_DEATH(
        {
            TPValueArena arena;
            auto keep = arena.make<TPNumber>(TPNumber::Token{}, TPNumber::Kind::Int64, int64_t{1});
            auto dies = arena.make<TPNumber>(TPNumber::Token{}, TPNumber::Kind::Int64, int64_t{2});
            const TPNumber* raw = dies.get();
            dies.reset();
            volatile int64_t v = raw->int64Value();
            (void)v;
        },
        "use-after-poison");
}
#endif

}  // namespace
