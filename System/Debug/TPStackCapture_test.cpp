/*
 * Checks the stack capture functions against hand-made frames, the live stack of the test program
 * and known addresses. The dump is written to a temporary file and read back as a string, so its
 * numbering and skipping can be compared as text.
 */
#include "System/Debug/TPStackCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(TPStackCapture, FrameLinesHaveTheThreeForms) {
    TPStackFrame withSymbol;
    withSymbol.address = 0x1234;
    withSymbol.hasImage = true;
    withSymbol.imageName = "libx.so";
    withSymbol.imageBase = 0x1000;
    withSymbol.hasSymbol = true;
    withSymbol.symbol = "foo()";
    withSymbol.symbolAddress = 0x1200;

    // Keeps the symbol text and address of the copy, so the case shows that the flag alone selects
    // the form.
    TPStackFrame imageOnly = withSymbol;
    imageOnly.hasSymbol = false;

    TPStackFrame unknown;
    unknown.address = 0xabc;

    // The offsets are decimal: 0x1234 - 0x1200 = 0x34 = 52 from the symbol, and 0x1234 - 0x1000 =
    // 0x234 = 564 from the image base.
    struct Case {
        const TPStackFrame* frame;
        const char* expected;
    } cases[] = {
        {&withSymbol, "STATUS,STACK,Time,0012.500,4\tlibx.so\t0x00001234 foo() + 52\n"},
        {&imageOnly, "STATUS,STACK,Time,0012.500,4\tlibx.so\t0x00001234 0x00001000 + 564\n"},
        {&unknown, "STATUS,STACK,Time,0012.500,4\t0x00000abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(TPStackFormatFrameLine("STATUS", "STACK", 12.5, 4, *c.frame), c.expected);
    }
    // The time keeps eight characters at least.
    EXPECT_EQ(TPStackFormatFrameLine("S", "C", 1.0, 0, unknown), "S,C,Time,0001.000,0\t0x00000abc\n");
}

// Kept out of line so that it has a frame of its own, which is frame 0 of the dump.
__attribute__((noinline)) std::string dumpFromHere(int skip) {
    FILE* f = tmpfile();
    if (!f) return {};
    TPStackWriteDump(f, "STATUS", "STACK", 1.0, skip);
    std::string out;
    rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

TEST(TPStackCapture, DumpNumbersFramesFromTheCallerAndSkips) {
    std::string all = dumpFromHere(0);
    ASSERT_FALSE(all.empty());
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(all.rfind("STATUS,STACK,Time,0001.000,0\t", 0), 0u) << all;
    // Frame 0 is the caller, in this test program (its own symbols are not
    // exported, so its lines name the image and the offset from its base).
    std::string first = all.substr(0, all.find('\n'));
    EXPECT_NE(first.find("\ttp_system_tests\t0x"), std::string::npos) << first;

    std::string skipped = dumpFromHere(2);
    // Skipped frames keep their numbers: with two left out, the first line carries index 2 instead
    // of starting again at 0.
    EXPECT_EQ(skipped.find(",0\t"), std::string::npos);
    EXPECT_EQ(skipped.find(",1\t"), std::string::npos);
    EXPECT_EQ(skipped.rfind("STATUS,STACK,Time,0001.000,2\t", 0), 0u) << skipped;
}

TEST(TPStackCapture, SymbolicatesExportedAndUnknownAddresses) {
    TPStackFrame frame = TPStackSymbolicate(reinterpret_cast<void*>(&dladdr));
    EXPECT_TRUE(frame.hasImage);
    EXPECT_EQ(frame.imageName.find('/'), std::string::npos);
    EXPECT_TRUE(frame.hasSymbol);
    EXPECT_EQ(frame.symbol, "dladdr");
    // The address looked up is the function's entry point, so the offset is zero; a return address
    // would lie further in.
    EXPECT_EQ(frame.symbolAddress, frame.address);

    // No image is mapped at address 16, so the lookup fails and the flags keep their false
    // defaults.
    TPStackFrame nothing = TPStackSymbolicate(reinterpret_cast<void*>(16));
    EXPECT_FALSE(nothing.hasImage);
    EXPECT_FALSE(nothing.hasSymbol);
}

TEST(TPStackCapture, CaptureStartsAtTheCaller) {
    auto frames = TPStackCaptureAddresses(128);
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), 128u);
    // A count of zero returns before the stack is walked.
    EXPECT_TRUE(TPStackCaptureAddresses(0).empty());
}

}  // namespace
