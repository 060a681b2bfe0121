// The atomic-replace unit under injected file faults: every operation of a
// write fails in turn (EIO, ENOSPC, EINTR; once and from then on), and the
// target must hold the old or the new bytes with nothing left beside it.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "System/File/TPAtomicFile.h"
#include "System/File/TPFileOps.h"
#include "Testing/TPFileFaults.h"

namespace {
namespace fs = std::filesystem;

// Gives each test its own directory with a single target in it, and packages a writer together
// with the target's starting state for TPRunFileFaultLoop. Since nothing else is put in the
// directory, a leftover temporary file shows up as an extra entry.
class TPAtomicFileFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array and is
        // copied to dir_ only afterwards.
        char pattern[] = "/tmp/tp-atomic-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        target_ = dir_ + "/f";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void plant(const std::string& bytes) { std::ofstream(target_, std::ios::binary | std::ios::trunc) << bytes; }
    TPFileFaultWriter replacing(std::optional<std::string> old, std::function<bool()> write) {
        TPFileFaultWriter w;
        w.directory = dir_;
        w.target = target_;
        w.oldBytes = old;
        // Restores the starting state, so that one faulted run cannot leak its result into the
        // next. An absent `old` means the target must not exist, which differs from an empty file.
        // `old` is captured by value because the lambda outlives this call.
        w.prepare = [this, old] {
            if (old)
                plant(*old);
            else
                fs::remove(target_);
        };
        w.write = std::move(write);
        return w;
    }
    std::string dir_, target_;
};

TEST_F(TPAtomicFileFaultsTest, ReplacingAFileKeepsOldOrNewUnderEveryFault) {
    const std::string bytes(3000, 'n');
    auto counts = TPRunFileFaultLoop(replacing("old contents", [&] {
        return TPAtomicFileWrite(target_, bytes.data(), bytes.size(), 0640);
    }));
    // Without this check, a loop that injected no fault at all would pass unnoticed.
    EXPECT_GT(counts.cases, 0);
    std::printf("TPAtomicFileWrite (replace): %s\n", counts.summary().c_str());
}

TEST_F(TPAtomicFileFaultsTest, CreatingAFileLeavesNothingOrTheNewBytes) {
    auto counts = TPRunFileFaultLoop(replacing(std::nullopt, [&] { return TPAtomicFileWrite(target_, "new", 3, 0600); }));
    EXPECT_GT(counts.cases, 0);
    std::printf("TPAtomicFileWrite (create): %s\n", counts.summary().c_str());
}

// Through the stdio stream, many buffered writes: every one of them fails in
// turn, and the stream's failure reaches commit().
TEST_F(TPAtomicFileFaultsTest, StreamWritesKeepOldOrNewUnderEveryFault) {
    auto write = [&] {
        TPAtomicFile file(target_);
        if (!file.open()) return false;
        FILE* stream = file.openStream();
        if (!stream) return false;
        // Each line is 32 bytes, so the stream carries 4000 * 32 = 128000 bytes. The results of
        // fprintf are ignored on purpose: a failed write has to surface through commit() alone.
        for (int line = 0; line < 4000; ++line) std::fprintf(stream, "line %05d of the streamed file\n", line);
        return file.commit();
    };
    auto counts = TPRunFileFaultLoop(replacing("old", write));
    EXPECT_GT(counts.maxK, 10);
    std::printf("TPAtomicFile stream: %s\n", counts.summary().c_str());
    // The second pass aims only at writes. Its counts are just printed, because the loop reports
    // broken guarantees as test failures by itself.
    auto writesOnly = TPRunFileFaultLoop(replacing("old", write), TPFileOp::Write);
    std::printf("TPAtomicFile stream, writes only: %s\n", writesOnly.summary().c_str());
}

TEST_F(TPAtomicFileFaultsTest, InterruptedCallsAreRetriedExceptFsync) {
    struct Row {
        TPFileOp op;
        TPFileFaults::Mode mode;
        bool succeeds;
    } rows[] = {
        {TPFileOp::Write, TPFileFaults::Mode::Once, true},
        {TPFileOp::Open, TPFileFaults::Mode::Once, true},
        // A write that is always interrupted fails instead of spinning.
        {TPFileOp::Write, TPFileFaults::Mode::Persistent, false},
        // An fsync error is final, EINTR included: no retry, no rename.
        {TPFileOp::Fsync, TPFileFaults::Mode::Once, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(TPFileOpName(row.op));
        plant("old");
        // The leading 1 selects the first call of row.op; Once lets later calls through, while
        // Persistent keeps failing them.
        TPFileFaults faults({1, EINTR, row.mode, row.op});
        EXPECT_EQ(TPAtomicFileWrite(target_, "new", 3, 0600), row.succeeds);
        EXPECT_EQ(TPReadWholeFile(target_), row.succeeds ? "new" : "old");
        const auto log = faults.log();
        const int fsyncs = static_cast<int>(std::count_if(log.begin(), log.end(), [](const TPFileOpRecord& r) {
            // Directory syncs are left out, so the count covers the data file only; a retried
            // fsync would make it 2.
            return r.op == TPFileOp::Fsync && !r.directory;
        }));
        const int renames = static_cast<int>(
            std::count_if(log.begin(), log.end(), [](const TPFileOpRecord& r) { return r.op == TPFileOp::Rename; }));
        if (row.op == TPFileOp::Fsync) {
            EXPECT_EQ(fsyncs, 1);
            EXPECT_EQ(renames, 0);
        }
        if (row.mode == TPFileFaults::Mode::Persistent) {
            // Shows that the run of EINTR is bounded: the writer gives up after fewer than 100
            // logged operations.
            EXPECT_LT(log.size(), 100u);
        }
    }
}

TEST_F(TPAtomicFileFaultsTest, AFailedDirectorySyncIsReportedAfterTheRename) {
    plant("old");
    // The first fsync is that of the temporary file, and the second is that of the directory,
    // which follows the rename. Failing the second therefore returns false with the new bytes
    // already in place.
    TPFileFaults faults({2, EIO, TPFileFaults::Mode::Once, TPFileOp::Fsync});
    errno = 0;
    EXPECT_FALSE(TPAtomicFileWrite(target_, "new", 3, 0600));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(TPReadWholeFile(target_), "new");
    // The one entry is the target itself, as the rename used up the temporary name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

// The loop's checks themselves: a writer that renames after a failed fsync,
// and one that leaves its temporary file, are caught.
TEST_F(TPAtomicFileFaultsTest, TheLoopCatchesAWriterThatIgnoresErrors) {
    // Ignores the results of write, fsync and close, and lets rename alone decide success. A
    // failed write or fsync is thus still followed by a rename and reported as success, and a
    // failed rename leaves the ".tmp" file in place.
    auto careless = [&] {
        const TPFileOps& ops = TPFileOpsCurrent();
        const std::string temp = target_ + ".tmp";
        int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        ops.write(fd, "new", 3);
        ops.fsync(fd);
        ops.close(fd);
        return ops.rename(temp.c_str(), target_.c_str()) == 0;
    };
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The failures expected here go into the array instead of failing this test. The inner
        // scope ends the capture before the expectations below, which must report normally.
        TPRunFileFaultLoop(replacing("old", careless));
    }
    auto reported = [&](const std::string& text) {
        for (int i = 0; i < failures.size(); ++i)
            if (std::string(failures.GetTestPartResult(i).message()).find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(reported("after its fsync failed"));
    EXPECT_TRUE(reported("left behind"));
    EXPECT_TRUE(reported("reported as success"));
}

}  // namespace
