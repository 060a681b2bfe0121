// The file routines that replace files (bzip2 compression, used by the log
// rotation; copy; gzip decompression) and the name-value store's XML save,
// under the file-fault loop: the target holds the old or the new bytes after
// every injected fault and nothing is left beside it.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Shared/Foundation/TPCommonFile.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Testing/TPFileFaults.h"
#include "System/Log/TPSystemLog.h"

namespace {
namespace fs = std::filesystem;

// Each test gets its own scratch tree: "in" holds the inputs and "out" has one subdirectory per
// writer. The directory handed to the fault loop therefore starts with nothing in it but that
// writer's target.
class CommonFileFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-common-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "in");
        // Incompressible, so that the archive takes many buffered writes.
        std::mt19937 random(7);
        // 48 KiB from a fixed seed, so each run sees the same bytes.
        source_.resize(48 * 1024);
        for (auto& c : source_) c = static_cast<char>(random());
        std::ofstream(root_ / "in" / "source", std::ios::binary) << source_;
        // Hundreds of failed writes log; their records are dropped.
        TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});
    }
    void TearDown() override {
        TPSystemLogSetCaptureSink({});
        fs::remove_all(root_);
    }

    // Describes one routine to the fault loop. prepare puts the old bytes back at the target, and
    // write runs the routine and reports its success. The name serves as both directory and file,
    // so "plain" ends up at out/plain/plain.
    TPFileFaultWriter writer(const std::string& name, std::function<bool(const std::string& target)> write) {
        TPFileFaultWriter w;
        fs::create_directories(root_ / "out" / name);
        w.directory = (root_ / "out" / name).string();
        w.target = (root_ / "out" / name / name).string();
        w.oldBytes = "an older file of that name";
        // The lambda copies w as it stands here, so target and oldBytes must be assigned before
        // this line; set later, they would be missing from the copy.
        w.prepare = [w] { std::ofstream(w.target, std::ios::binary | std::ios::trunc) << *w.oldBytes; };
        w.write = [write, target = w.target] { return write(target); };
        return w;
    }

    fs::path root_;
    std::string source_;
};

TEST_F(CommonFileFaultsTest, BzipKeepsOldOrACompleteArchive) {
    const std::string source = (root_ / "in" / "source").string();
    const auto w = writer("source.bz2", [&](const std::string& target) {
        return TPCommonBzipFile(source.c_str(), target.c_str()) == 1;
    });
    const auto counts = TPRunFileFaultLoop(w);
    EXPECT_GT(counts.maxK, 8);
    std::printf("TPCommonBzipFile: %s\n", counts.summary().c_str());

    // The bytes the loop compared against are a whole archive of the source.
    const auto archive = TPReadWholeFile(w.target);
    ASSERT_TRUE(archive);
    // One byte more than the source, so an archive that unpacks to one byte too many still decodes
    // and then fails the comparison below.
    std::string unpacked(source_.size() + 1, '\0');
    // Goes in as the capacity, 49153, and comes back as the number of bytes unpacked, 49152 for a
    // whole archive.
    unsigned int length = static_cast<unsigned int>(unpacked.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(unpacked.data(), &length, const_cast<char*>(archive->data()),
                                         static_cast<unsigned int>(archive->size()), 0, 0),
              BZ_OK);
    unpacked.resize(length);
    EXPECT_EQ(unpacked, source_);
}

TEST_F(CommonFileFaultsTest, CopyAndGzipDecompressKeepOldOrNew) {
    const std::string source = (root_ / "in" / "source").string();
    const std::string gz = (root_ / "in" / "source.gz").string();
    gzFile out = gzopen(gz.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, source_.data(), static_cast<unsigned>(source_.size())), static_cast<int>(source_.size()));
    // Closing flushes the last compressed bytes and writes the gzip trailer, so it has to happen
    // before the loop reads the file.
    gzclose(out);

    const auto copy = TPRunFileFaultLoop(writer("copy", [&](const std::string& target) {
        return TPCommonCopyFile(source.c_str(), target.c_str()) == 1;
    }));
    std::printf("TPCommonCopyFile: %s\n", copy.summary().c_str());
    const auto gunzip = TPRunFileFaultLoop(writer("plain", [&](const std::string& target) {
        return TPCommonGzipDecompressFile(gz.c_str(), target.c_str());
    }));
    std::printf("TPCommonGzipDecompressFile: %s\n", gunzip.summary().c_str());
    // Only the content after the loop is compared here, which shows that the loop ended on a
    // complete decompression and not on the old bytes.
    EXPECT_EQ(TPReadWholeFile((root_ / "out" / "plain" / "plain").string()), source_);
}

TEST_F(CommonFileFaultsTest, NameValueXmlSaveKeepsOldOrNew) {
    TPNameValuePair values;
    values.set("name", "value");
    values.set("count", 3);
    const auto counts = TPRunFileFaultLoop(writer("values.plist", [&](const std::string& target) {
        return values.saveToFile(target.c_str());
    }));
    std::printf("TPNameValuePair::saveToFile: %s\n", counts.summary().c_str());
    TPNameValuePair reread;
    // Loading the saved file through the store's own reader shows that the new bytes are a usable
    // document, with the integer still readable as an integer.
    ASSERT_TRUE(reread.loadFromFile((root_ / "out" / "values.plist" / "values.plist").c_str()));
    int count = 0;
    EXPECT_TRUE(reread.get("count", count));
    EXPECT_EQ(count, 3);
}

}  // namespace
