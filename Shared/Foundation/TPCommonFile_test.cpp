/*
 * Runs the file and time routines against real files in a scratch directory that each fixture test
 * creates and removes. Inputs are written, and results read back, with the standard library, zlib
 * and libbz2 directly, so the routines are not used to confirm their own output. Log messages
 * count as part of the behaviour: a TPLogCapture is set up before the calls whose messages are
 * checked, and is cleared or recreated where entries are counted. Listing the scratch directory
 * afterwards shows whether a temporary file stayed behind. The HTTP date tests need no files, but
 * the table changes the process's time zone and puts it back.
 */
#include "Shared/Foundation/TPCommonFile.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "System/File/TPFileOps.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPOpenDescriptors.h"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference also check existence or the listing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces earlier content. The stream is closed when the function returns, so the bytes can be
// read by the very next call.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The output of mt19937 is fixed by the C++ standard, so a given seed yields the same bytes on
// every run.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Text that compresses, with some structure.
std::string logText(size_t n) {
    std::string s;
    // Whole lines are added until the text is at least n long; the resize then cuts it to exactly
    // n, usually in the middle of a line. Exact lengths matter to the cases placed at buffer
    // limits.
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the rotated log\n";
    s.resize(n);
    return s;
}

// Unpacks a bzip2 file with libbz2. `error` becomes BZ_OK only when the end of the stream was
// reached; otherwise it holds the library's code, and the result is whatever was decoded before
// the failure.
std::string bunzip(const std::string& path, int* error) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = BZ_IO_ERROR;
        return out;
    }
    int bzerror = BZ_OK;
    BZFILE* reader = BZ2_bzReadOpen(&bzerror, f, 0, 0, nullptr, 0);
    char buffer[4096];
    while (bzerror == BZ_OK) {
        int got = BZ2_bzRead(&bzerror, reader, buffer, sizeof buffer);
        // The call that reports BZ_STREAM_END can also deliver the last bytes, so they are
        // appended before the loop condition looks at the status.
        if (got > 0) out.append(buffer, static_cast<size_t>(got));
    }
    *error = bzerror == BZ_STREAM_END ? BZ_OK : bzerror;
    int ignored;
    // Uses its own status variable so that closing cannot overwrite the reading result. It does
    // not close the FILE, which is why fclose follows.
    BZ2_bzReadClose(&ignored, reader);
    std::fclose(f);
    return out;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void gzipTo(const std::string& path, const std::string& bytes) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // Opening and closing alone already gives a valid gzip file with no content, and gzwrite's
    // result of 0 also stands for an error, so the write is skipped for empty input.
    if (!bytes.empty()) {
        ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    }
    ASSERT_EQ(gzclose(gz), Z_OK);
}

class TPCommonFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/tp_common_file_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Names in the test directory, to see that no temporary file is left.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            closedir(d);
        }
        // readdir returns names in no set order; sorting lets tests compare against a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
};

// For "a/b/c.log" the directories "a" and "a/b" must appear, while "c.log" must not.
TEST_F(TPCommonFileTest, CreateDirectoriesForPath) {
    const std::string target = path("a/b/c.log");
    ASSERT_TRUE(TPCommonCreateDirectoriesForPath(target.c_str(), getuid(), getgid()));
    for (const char* name : {"a", "a/b"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
        // an extra bit of those kinds would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, getuid());
    }
    EXPECT_FALSE(TPCommonFileExists(target.c_str()));
    // Existing directories are left as they are.
    ASSERT_EQ(chmod(path("a").c_str(), 0755), 0);
    // The trailing slash makes "d" a directory to create instead of a file name. "a" was given
    // mode 0755 just before, so a routine that reset existing directories to 0700 would show up
    // below.
    EXPECT_TRUE(TPCommonCreateDirectoriesForPath((path("a/b/d/")).c_str(), getuid(), getgid()));
    struct stat st;
    ASSERT_EQ(stat(path("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(TPCommonFileExists(path("a/b/d").c_str()));

    // Without a slash no prefix names a directory, so there is nothing to create and the call
    // succeeds.
    EXPECT_TRUE(TPCommonCreateDirectoriesForPath("no-slash-here", getuid(), getgid()));
    EXPECT_FALSE(TPCommonFileExists("no-slash-here"));

    // A regular file where a directory should be: creation fails.
    writeFile(path("file"), "x");
    EXPECT_FALSE(TPCommonCreateDirectoriesForPath(path("file/sub/x.log").c_str(), getuid(), getgid()));
}

// Operations are tried again once they have taken effect: the second rename and the second removal
// find no source and must report failure.
TEST_F(TPCommonFileTest, PlainFileOperations) {
    writeFile(path("f"), "x");
    EXPECT_TRUE(TPCommonFileExists(path("f").c_str()));
    EXPECT_TRUE(TPCommonRenameFile(path("f").c_str(), path("g").c_str()));
    EXPECT_FALSE(TPCommonFileExists(path("f").c_str()));
    EXPECT_FALSE(TPCommonRenameFile(path("f").c_str(), path("h").c_str()));
    EXPECT_TRUE(TPCommonRemoveFile(path("g").c_str()));
    EXPECT_FALSE(TPCommonRemoveFile(path("g").c_str()));
    ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
    writeFile(path("d/x"), "x");
    EXPECT_FALSE(TPCommonRemoveDirectory(path("d").c_str()));  // not empty
    EXPECT_TRUE(TPCommonRemoveFile(path("d/x").c_str()));
    EXPECT_TRUE(TPCommonRemoveDirectory(path("d").c_str()));
    EXPECT_FALSE(TPCommonFileExists(path("d").c_str()));
}

// The sizes sit around the places where loops go wrong: no data at all, 1024 bytes and one more,
// and 358400 bytes, which take several 100 kB blocks. The 153600 random bytes cover data that does
// not shrink.
TEST_F(TPCommonFileTest, CopyAndCompressRoundTrip) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"one buffer", logText(1024)},
        {"one buffer and a byte", logText(1025)},
        {"several blocks", logText(350 * 1024)},
        {"incompressible", randomBytes(150 * 1024, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share their file names, so from the second one on the copy and the archive
        // also replace an existing target, at times with a shorter one.
        writeFile(path("src"), c.bytes);
        TPLogCapture capture;
        EXPECT_EQ(TPCommonCopyFile(path("src").c_str(), path("copy").c_str()), 1);
        EXPECT_EQ(readFile(path("copy")), c.bytes);
        EXPECT_EQ(TPCommonBzipFile(path("src").c_str(), path("src.bz2").c_str()), 1);
        const std::string compressed = readFile(path("src.bz2"));
        EXPECT_EQ(compressed.substr(0, 4), "BZh1");  // bzip2, 100 kB blocks
        // Not a bzlib code, so the BZ_OK seen below must have been stored by bunzip.
        int error = -100;
        EXPECT_EQ(bunzip(path("src.bz2"), &error), c.bytes);
        EXPECT_EQ(error, BZ_OK);
        // Compression leaves its source in place; removing it is up to the caller.
        EXPECT_TRUE(TPCommonFileExists(path("src").c_str()));
        EXPECT_FALSE(capture.any(TPLogLevelWord::Error));
        EXPECT_EQ(names(), (std::vector<std::string>{"copy", "src", "src.bz2"}));
    }
    // A second opinion from the command-line tool where it is installed. The file tested is the
    // archive of the last case, the random bytes.
    if (std::system("command -v bzip2 >/dev/null 2>&1") == 0) {
        const std::string command = "bzip2 -t '" + path("src.bz2") + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// A symlink planted at the target is replaced, never written through, and an
// existing target is replaced whole.
TEST_F(TPCommonFileTest, TargetSymlinkIsNotFollowed) {
    writeFile(path("src"), logText(5000));
    writeFile(path("victim"), "precious");
    // The first pass copies, the second compresses. Each plants the link anew, as the pass before
    // has replaced and then unlinked it.
    for (int compress = 0; compress < 2; ++compress) {
        SCOPED_TRACE(compress ? "bzip" : "copy");
        ASSERT_EQ(symlink(path("victim").c_str(), path("target").c_str()), 0);
        int result = compress ? TPCommonBzipFile(path("src").c_str(), path("target").c_str())
                              : TPCommonCopyFile(path("src").c_str(), path("target").c_str());
        EXPECT_EQ(result, 1);
        EXPECT_EQ(readFile(path("victim")), "precious");
        struct stat st;
        // lstat looks at the name itself. stat would follow a surviving link, see the regular file
        // "victim" and let the check below pass wrongly.
        ASSERT_EQ(lstat(path("target").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(unlink(path("target").c_str()), 0);
    }
    // A target name at the length limit still gets a temporary file.
    const std::string longName(255, 'n');
    // 255 bytes is the usual limit for one name, so a temporary name formed by adding a suffix to
    // the whole target name would be refused with ENAMETOOLONG.
    EXPECT_EQ(TPCommonCopyFile(path("src").c_str(), path(longName).c_str()), 1);
    EXPECT_EQ(readFile(path(longName)), logText(5000));
    ASSERT_EQ(unlink(path(longName).c_str()), 0);

    // The old target is far longer than the new content, 100000 bytes against 5000, so writing
    // over it in place without cutting it would leave a tail of z.
    writeFile(path("target"), std::string(100000, 'z'));
    EXPECT_EQ(TPCommonCopyFile(path("src").c_str(), path("target").c_str()), 1);
    EXPECT_EQ(readFile(path("target")), logText(5000));
}

// Three failures for each routine: a source that is missing, a target directory that is missing,
// and a source that opens but cannot be read.
TEST_F(TPCommonFileTest, CopyAndCompressFailures) {
    writeFile(path("src"), logText(3000));
    ASSERT_EQ(mkdir(path("subdir").c_str(), 0700), 0);
    const std::string missing = path("missing");
    const std::string noDir = path("nodir/target");
    const std::string dirSource = path("subdir");
    for (int compress = 0; compress < 2; ++compress) {
        SCOPED_TRACE(compress ? "bzip" : "copy");
        auto run = [&](const std::string& from, const std::string& to) {
            return compress ? TPCommonBzipFile(from.c_str(), to.c_str()) : TPCommonCopyFile(from.c_str(), to.c_str());
        };
        // Created inside the loop, so the count of three below covers one routine only.
        TPLogCapture capture;
        EXPECT_EQ(run(missing, path("t")), 0);
        EXPECT_TRUE(capture.contains("cannot open source file: " + missing + ", errno " + std::to_string(ENOENT)));

        EXPECT_EQ(run(path("src"), noDir), 0);
        EXPECT_TRUE(capture.contains("cannot open target file: " + noDir + ", errno " + std::to_string(ENOENT)));

        // Reading a directory fails at the first read instead of looping.
        EXPECT_EQ(run(dirSource, path("t")), 0);
        EXPECT_TRUE(capture.contains("error reading source file: " + dirSource));
        for (const auto& e : capture.entries()) EXPECT_EQ(e.word, TPLogLevelWord::Error);
        // One entry for each failed call: a failure is logged once, not again at every level it
        // passes through.
        EXPECT_EQ(capture.entries().size(), 3u);

        // No partial target, no temporary file, source intact.
        EXPECT_EQ(names(), (std::vector<std::string>{"src", "subdir"}));
        EXPECT_EQ(readFile(path("src")), logText(3000));
    }
}

TEST_F(TPCommonFileTest, GzipDecompress) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"small", "hello, gzip\n"},
        {"exact buffer multiple", logText(2 * 16384)},
        {"large", randomBytes(100000, 3) + logText(70000)},
    };
    // The input and output names are reused, so later cases replace the output of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gzipTo(path("in.gz"), c.bytes);
        TPLogCapture capture;
        EXPECT_TRUE(TPCommonGzipDecompressFile(path("in.gz").c_str(), path("out").c_str()));
        EXPECT_EQ(readFile(path("out")), c.bytes);
        EXPECT_FALSE(capture.any(TPLogLevelWord::Error));
        const auto entries = capture.entries();
        ASSERT_FALSE(entries.empty());
        const std::string& last = entries.back().message;
        // fileSize is the size of the compressed file, while both totals count decompressed bytes.
        // For "small" that means totals of 12. The comparison stops before the compression figure,
        // which is left unchecked.
        const std::string expectedPrefix = "TPCommonGzipDecompressFile, from, " + path("in.gz") + ", to, " + path("out") +
                                           ", isOK, 1, fileSize, " + std::to_string(readFile(path("in.gz")).size()) +
                                           ", totalReadBytes, " + std::to_string(c.bytes.size()) +
                                           ", totalWrittenBytes, " + std::to_string(c.bytes.size()) + ", compression, ";
        EXPECT_EQ(last.substr(0, expectedPrefix.size()), expectedPrefix);
        EXPECT_EQ(entries.back().word, TPLogLevelWord::Debug);
    }
}

// A disk that fills up part-way through a write: the message names the
// bytes that did reach the file, not a placeholder.
namespace {
// The replacement write below has no context parameter, so its call count lives at namespace scope
// and must be zeroed before each use.
std::atomic<int> gShortWrites{0};
// Stands in for write: the first call passes at most 1000 bytes to the real one and returns that
// short count, and later calls fail with ENOSPC. A caller that goes on with the remainder
// therefore fails with 1000 bytes in the file.
ssize_t shortThenFullWrite(int fd, const void* bytes, size_t length) {
    if (gShortWrites++ == 0) return TPFileOpsReal().write(fd, bytes, std::min<size_t>(length, 1000));
    errno = ENOSPC;
    return -1;
}
}  // namespace

TEST_F(TPCommonFileTest, GzipShortWriteReportsTheBytesWritten) {
    gzipTo(path("in.gz"), logText(50000));
    TPFileOps ops = TPFileOpsReal();
    ops.write = shortThenFullWrite;
    gShortWrites = 0;
    TPLogCapture capture;
    // `ops` is a local, so the previous table has to be put back before this function ends. That
    // is done right after the call, ahead of the checks.
    const TPFileOps* previous = TPFileOpsSet(&ops);
    const bool ok = TPCommonGzipDecompressFile(path("in.gz").c_str(), path("out").c_str());
    TPFileOpsSet(previous);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(capture.contains("TPCommonGzipDecompressFile, can't write, " + path("out") + ", errno, " +
                                 std::to_string(ENOSPC) + ", write, 1000"));
    // The 1000 bytes that were written must not appear under the target's name.
    EXPECT_FALSE(TPCommonFileExists(path("out").c_str()));
}

TEST_F(TPCommonFileTest, GzipDecompressFailures) {
    TPLogCapture capture;
    EXPECT_FALSE(TPCommonGzipDecompressFile(path("missing.gz").c_str(), path("out").c_str()));
    EXPECT_TRUE(capture.contains("TPCommonGzipDecompressFile, can't stat, " + path("missing.gz")));

    gzipTo(path("in.gz"), logText(50000));
    EXPECT_FALSE(TPCommonGzipDecompressFile(path("in.gz").c_str(), path("nodir/out").c_str()));
    EXPECT_TRUE(capture.contains("TPCommonGzipDecompressFile, can't open, file_path_to, " + path("nodir/out") +
                                 ", errno " + std::to_string(ENOENT)));

    // A truncated stream is an error and leaves no target behind.
    std::string whole = readFile(path("in.gz"));
    // Half of the file keeps the gzip header, so decompression starts normally and finds the end
    // missing only while reading.
    writeFile(path("cut.gz"), whole.substr(0, whole.size() / 2));
    capture.clear();
    EXPECT_FALSE(TPCommonGzipDecompressFile(path("cut.gz").c_str(), path("out").c_str()));
    // rfind with position 0 matches only at the start of a message, so the library's error text
    // after the path is not pinned. The flag also requires the entry to be logged as an error.
    bool sawReadError = false;
    for (const auto& e : capture.entries())
        if (e.message.rfind("TPCommonGzipDecompressFile, error reading source file: " + path("cut.gz"), 0) == 0)
            sawReadError = e.word == TPLogLevelWord::Error;
    EXPECT_TRUE(sawReadError);
    EXPECT_FALSE(TPCommonFileExists(path("out").c_str()));
    EXPECT_EQ(names(), (std::vector<std::string>{"cut.gz", "in.gz"}));
}

// Distinct access and modification times are set, so swapped outputs would be noticed.
TEST_F(TPCommonFileTest, Timestamps) {
    writeFile(path("f"), "12345");
    struct timeval times[2] = {{1000000000, 0}, {1100000000, 500000}};  // access, modification
    ASSERT_EQ(utimes(path("f").c_str(), times), 0);
    double ctime = -1, mtime = -1, atime = -1;
    uint64_t size = 0;
    ASSERT_TRUE(TPCommonGetFileTimestamps(path("f").c_str(), &ctime, &mtime, &atime, &size));
    // Absolute time counts from 1 January 2001 UTC, which is 978307200 seconds after the Unix
    // epoch: 1000000000 becomes 21692800. The modification time loses its half second and becomes
    // 121692800.
    EXPECT_EQ(atime, 1000000000.0 - 978307200.0);
    EXPECT_EQ(mtime, 1100000000.0 - 978307200.0);  // whole seconds
    EXPECT_EQ(size, 5u);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    // The kernel sets the status-change time and utimes cannot choose it, so the expected value
    // comes from stat.
    EXPECT_EQ(ctime, static_cast<double>(st.st_ctime) - 978307200.0);
    EXPECT_TRUE(TPCommonGetFileTimestamps(path("f").c_str(), nullptr, nullptr, nullptr, nullptr));

    TPLogCapture capture;
    double untouched = 42;
    EXPECT_FALSE(TPCommonGetFileTimestamps(path("none").c_str(), &untouched, nullptr, nullptr, nullptr));
    EXPECT_EQ(untouched, 42);
    EXPECT_TRUE(capture.contains("TPCommonGetFileTimestamps, failed to stat file, " + path("none") + ", ret, -1"));

    // Touch: modification time becomes now.
    EXPECT_TRUE(TPCommonTouchMTimestamp(path("f").c_str()));
    ASSERT_TRUE(TPCommonGetFileTimestamps(path("f").c_str(), nullptr, &mtime, nullptr, nullptr));
    // The margin allows for the cut to whole seconds and for a slow machine.
    EXPECT_NEAR(mtime, static_cast<double>(time(nullptr)) - 978307200.0, 5);

    capture.clear();
    EXPECT_FALSE(TPCommonTouchMTimestamp(path("none").c_str()));
    EXPECT_TRUE(capture.contains("TPCommonTouchMTimestamp, utimes failed, ret, -1, file, " + path("none")));
}

// The routine returns nothing, so its effect is checked through the missing file and the logged
// messages.
TEST_F(TPCommonFileTest, DeleteFileIfExists) {
    writeFile(path("tile"), "abc");
    struct timeval times[2] = {{1200000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimes(path("tile").c_str(), times), 0);
    struct stat st;
    // Taken after utimes, because that call itself moves the status-change time which the message
    // prints.
    ASSERT_EQ(stat(path("tile").c_str(), &st), 0);
    TPLogCapture capture;
    TPCommonDeleteFileIfExists(path("tile").c_str());
    EXPECT_FALSE(TPCommonFileExists(path("tile").c_str()));
    EXPECT_TRUE(capture.contains("TILE: delete file, " + path("tile")));
    EXPECT_TRUE(capture.contains("TILE: stat, " + path("tile") + ", ret, 0, mtime, 1300000000, ctime, " +
                                 std::to_string(st.st_ctime) + ", size, 3"));
    EXPECT_TRUE(capture.contains("TILE: unlink, " + path("tile") + ", ret, 0"));

    capture.clear();
    TPCommonDeleteFileIfExists(path("tile").c_str());
    EXPECT_TRUE(capture.contains("TILE: stat, " + path("tile") + ", ret, -1, mtime, 0, ctime, 0, size, 0"));
    // The earlier deletion logged at least three different messages. For a file that is already
    // gone the count is two, and the stat line carries zeros.
    EXPECT_EQ(capture.entries().size(), 2u);
}

// Each row gives a header, a round-trip time and the outcome. With an RTT of 0.5 the result is the
// date plus 0.25; an RTT of -3 is ignored, so the plain date comes back.
TEST(TPCommonHttpDateTest, Table) {
    // 1994-11-06 08:49:37 UTC in absolute time.
    const double kSunday = 784111777.0 - 978307200.0;
    const double kHalf = 0.25;
    const struct {
        const char* name;
        const char* date;  // null: no header
        double rtt;
        int result;
        double expected;
    } cases[] = {
        {"RFC example", "Sun, 06 Nov 1994 08:49:37 GMT", 0.5, 1, kSunday + kHalf},
        {"negative RTT", "Sun, 06 Nov 1994 08:49:37 GMT", -3, 1, kSunday},
        {"zero RTT", "Sun, 06 Nov 1994 08:49:37 GMT", 0, 1, kSunday},
        {"UTC zone", "Sun, 06 Nov 1994 08:49:37 UTC", 0, 1, kSunday},
        {"trailing CRLF", "Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0, 1, kSunday},
        {"after 2001", "Mon, 01 Jan 2001 00:00:10 GMT", 0, 1, 10},
        {"leap day", "Thu, 29 Feb 2024 12:00:00 GMT", 0, 1, 1709208000.0 - 978307200.0},
        {"no header", nullptr, 0, 0, 0},
        {"empty", "", 0, 0, 0},
        {"garbage", "yesterday", 0, 0, 0},
        {"missing time", "Sun, 06 Nov 1994 GMT", 0, 0, 0},
        {"no zone", "Sun, 06 Nov 1994 08:49:37", 0, 0, 0},
        {"other zone", "Sun, 06 Nov 1994 08:49:37 PST", 0, 0, 0},
        {"bad month", "Sun, 06 Foo 1994 08:49:37 GMT", 0, 0, 0},
        {"bad hour", "Sun, 06 Nov 1994 25:49:37 GMT", 0, 0, 0},
        {"31 February", "Sun, 31 Feb 1994 08:49:37 GMT", 0, 0, 0},
        {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT extra", 0, 0, 0},
        {"other format", "Sunday, 06-Nov-94 08:49:37 GMT", 0, 0, 0},
    };
    // Local time zone must not matter.
    const char* oldTz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string savedTz = oldTz ? oldTz : "";
    // This zone is five hours behind UTC in November, so a conversion through local time would be
    // off by 18000 seconds.
    setenv("TZ", "EST5EDT", 1);
    tzset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = TPDictionary::create();
        // A null date leaves the header out altogether, which is a different case from a header
        // with an empty value.
        if (c.date) headers->set("Date", TPStr(c.date));
        // A value that no row expects; on failure it must still be there, since the output may be
        // written only on success.
        double out = -12345;
        TPLogCapture capture;
        EXPECT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(headers, &c.rtt, &out), c.result);
        if (c.result) {
            EXPECT_DOUBLE_EQ(out, c.expected);
            EXPECT_EQ(capture.entries().size(), 1u);
        } else {
            EXPECT_EQ(out, -12345);
        }
    }
    // oldTz is used here only to tell whether the variable was set; its value comes from the copy.
    // An unset variable is removed again and not left empty.
    if (oldTz) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();

    auto headers = TPDictionary::create();
    headers->set("Date", TPStr("Sun, 06 Nov 1994 08:49:37 GMT"));
    double out = 0;
    EXPECT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(headers, nullptr, &out), 1);  // no RTT
    EXPECT_EQ(out, kSunday);
    // From here on the arguments are at fault: no output pointer, no dictionary, then a "Date"
    // entry that is a number and not a string. All three yield 0.
    EXPECT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(headers, nullptr, nullptr), 0);
    EXPECT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(nullptr, nullptr, &out), 0);
    headers->set("Date", TPNumber::createInt32(5));
    EXPECT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(headers, nullptr, &out), 0);

    // The debug message with its exact fields.
    headers->set("Date", TPStr("Sun, 06 Nov 1994 08:49:37 GMT"));
    TPLogCapture capture;
    double rtt = 0.5;
    ASSERT_EQ(TPCommonGetTimeFromHttpHeaderAndRtt(headers, &rtt, &out), 1);
    ASSERT_EQ(capture.entries().size(), 1u);
    // The message shows the whole RTT of 0.500 s, although only half is added: -194195423 + 0.25 =
    // -194195422.750. The text after the parenthesis is not compared.
    const std::string prefix =
        "http date string is converted to timestamp -194195423.000 and adjusted to -194195422.750 by 0.500s RTT (";
    EXPECT_EQ(capture.entries()[0].message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(capture.entries()[0].word, TPLogLevelWord::Debug);
}

// The answer is fixed, but the query still logs its two flags.
TEST(TPCommonGpsTest, NetworkTestModeIsOff) {
    TPLogCapture capture;
    EXPECT_FALSE(TPCommonIsGpsNetworkTestMode());
    EXPECT_TRUE(capture.contains("GPS_NETWORK: enabled 0 found 0"));
}

// Every routine, on success and on failure, closes what it opened.
TEST_F(TPCommonFileTest, NoDescriptorLeaks) {
    writeFile(path("src"), logText(40000));
    gzipTo(path("in.gz"), logText(40000));
    writeFile(path("cut.gz"), readFile(path("in.gz")).substr(0, 100));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    // Counted once the inputs are written and closed, so that only the calls in the loop can
    // change the number.
    const int before = TPTestOpenDescriptorCount();
    // Results are not looked at here. Repeating the calls makes a small leak add up, and the later
    // rounds also meet directories and targets that already exist.
    for (int i = 0; i < 3; ++i) {
        TPCommonCopyFile(path("src").c_str(), path("copy").c_str());
        TPCommonCopyFile(path("missing").c_str(), path("copy").c_str());
        TPCommonCopyFile(path("src").c_str(), path("nodir/copy").c_str());
        TPCommonCopyFile(path("dir").c_str(), path("copy").c_str());
        TPCommonBzipFile(path("src").c_str(), path("src.bz2").c_str());
        TPCommonBzipFile(path("missing").c_str(), path("x.bz2").c_str());
        TPCommonBzipFile(path("src").c_str(), path("nodir/x.bz2").c_str());
        TPCommonBzipFile(path("dir").c_str(), path("x.bz2").c_str());
        TPCommonGzipDecompressFile(path("in.gz").c_str(), path("out").c_str());
        // Only the first 100 bytes of the gzip file are there, so this fails in mid-stream, with
        // files already open.
        TPCommonGzipDecompressFile(path("cut.gz").c_str(), path("out2").c_str());
        TPCommonGzipDecompressFile(path("in.gz").c_str(), path("nodir/out").c_str());
        TPCommonCreateDirectoriesForPath(path("p/q/r").c_str(), getuid(), getgid());
        TPCommonTouchMTimestamp(path("src").c_str());
        // Removes the copy, so the next round creates it anew instead of replacing it.
        TPCommonDeleteFileIfExists(path("copy").c_str());
    }
    EXPECT_EQ(TPTestOpenDescriptorCount(), before);
}

}  // namespace
