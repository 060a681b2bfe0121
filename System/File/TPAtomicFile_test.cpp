/*
 * Runs the atomic replacement and the bounded read against real files, with no fault layer
 * installed. Each test works in a fresh directory, and counting its entries reveals a temporary
 * file left behind, since those are created beside the target. Together the cases cover a plain
 * replacement, a symlink at the target, failures before and at the rename, and reads of things
 * that are not regular files.
 */
#include "System/File/TPAtomicFile.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {
namespace fs = std::filesystem;

class TPAtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-atomic-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

TEST_F(TPAtomicFileTest, ReplacesWithTheGivenModeAndLeavesNothingBehind) {
    const fs::path target = dir_ / "f";
    std::ofstream(target) << "old";
    ASSERT_TRUE(TPAtomicFileWrite(target, "new", 3, 0640));
    EXPECT_EQ(read(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TPAtomicFileTest, APlantedSymlinkIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim", target = dir_ / "f";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(TPAtomicFileWrite(target, "new", 3, 0600));
    // The rename replaces the link's own directory entry, so the file it pointed to keeps its
    // bytes.
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "new");
}

TEST_F(TPAtomicFileTest, FailuresKeepTheOldTargetAndRemoveTheTemporaryFile) {
    const fs::path target = dir_ / "d";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "x";
    // This fails late, with the temporary file already written, so the entry count below also
    // proves the cleanup.
    EXPECT_FALSE(TPAtomicFileWrite(target, "new", 3, 0600));  // rename over a non-empty directory fails
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), 1u);
    // Here the parent directory does not exist, so not even the temporary file can be created.
    EXPECT_FALSE(TPAtomicFileWrite(dir_ / "missing" / "f", "new", 3, 0600));
    TPAtomicFile abandoned(dir_ / "g");
    ASSERT_TRUE(abandoned.open());
    // The destructor calls abandon() again, so a second call has to be harmless.
    abandoned.abandon();
    EXPECT_EQ(entries(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "g"));
}

// The state and region files are read this way: a FIFO or device planted at
// their path is refused at once rather than blocking the daemon's start.
TEST_F(TPAtomicFileTest, BoundedReadsTakeRegularFilesOnlyAndSayWhyInErrno) {
    std::ofstream(dir_ / "small") << "12345";
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        size_t max;
        bool ok;
        int error;
    } rows[] = {
        {"small", 5, true, 0},    {"small", 4, false, EFBIG}, {"missing", 5, false, ENOENT},
        {"fifo", 5, false, EINVAL}, {".", 5, false, EISDIR},
    };
    for (const auto& row : rows) {
        // Starts non-empty, so the checks show that old contents are replaced on success and
        // cleared on failure.
        std::vector<uint8_t> out{9};
        errno = 0;
        EXPECT_EQ(TPFileReadBounded(dir_ / row.name, row.max, out), row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), "12345");
        } else {
            EXPECT_EQ(errno, row.error) << row.name;
            EXPECT_TRUE(out.empty()) << row.name;
        }
    }
}

}  // namespace
