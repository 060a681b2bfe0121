// The bounded whole-file reader: what it accepts, what it refuses and why,
// and that it never blocks on a FIFO or leaves a descriptor open.
#include "System/File/TPReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Testing/TPOpenDescriptors.h"

namespace {

TEST(TPReadFile, AcceptsRegularFilesWithinTheBoundAndSaysWhyOtherwise) {
    char pattern[] = "/tmp/tp-readfile-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/ten") << "0123456789";
    std::ofstream(dir + "/empty");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);  // would block a plain open for reading
    // Counted after the fixtures exist and their streams are closed, so a different number at the
    // end points to the reads in the loop.
    const int before = TPTestOpenDescriptorCount();
    const struct {
        const char* name;
        size_t maxBytes;
        TPReadFileError expected;
        const char* text;
        size_t bytes;
    } cases[] = {
        {"ten", 10, TPReadFileError::None, "", 10},
        {"empty", 0, TPReadFileError::None, "", 0},
        {"ten", 9, TPReadFileError::TooLarge, "it is larger than 9 bytes", 0},
        {"missing", 10, TPReadFileError::Open, "No such file or directory", 0},
        {"", 10, TPReadFileError::Directory, "it is a directory", 0},
        {"fifo", 10, TPReadFileError::NotRegular, "it is not a regular file", 0},
    };
    // The size pair 10 and 9 tests both sides of the bound on the same ten bytes. The empty name
    // makes the path end in a slash, which is the directory itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from three known bytes and errnum -1 shows whether a refusal touched the output
        // or a call forgot to set the number.
        std::vector<uint8_t> out = {1, 2, 3};
        int errnum = -1;
        const TPReadFileError error = TPReadRegularFile((dir + "/" + c.name).c_str(), c.maxBytes, out, &errnum);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(TPReadFileErrorText(error, errnum, c.maxBytes), c.text);
        if (error == TPReadFileError::None)
            EXPECT_EQ(out.size(), c.bytes);
        else
            EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "a refusal leaves the output as it was";
    }
    EXPECT_EQ(TPTestOpenDescriptorCount(), before);
    std::filesystem::remove_all(dir);
}

}  // namespace
