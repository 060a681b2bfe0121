// Crash simulation for the atomic-replace unit. A TPFileOps layer passes
// every call through and keeps a model of what the disk is promised to hold:
// a file's data is durable only up to its last fsync (unsynced data may be
// lost, cut short, or read back as zeros), and creations, renames and
// unlinks in a directory persist in order but are durable only after that
// directory's fsync. Before every operation (a crash point) the test
// enumerates what a reader could find under the target after a crash there,
// and each must be the old or the new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "System/File/TPAtomicFile.h"
#include "System/File/TPFileOps.h"

namespace {
namespace fs = std::filesystem;

class CrashModel {
public:
    // Writes are cut to this many bytes per call, which also exercises the
    // writers' short-write loops.
    static constexpr size_t kMaxWrite = 512;

    CrashModel(std::string target, const std::string& bytes) : target_(std::move(target)) {
        inodes_.push_back({bytes, bytes});
        current_[target_] = durable_[target_] = 0;
        gModel = this;
        previous_ = TPFileOpsSet(&kOps);
    }
    ~CrashModel() {
        TPFileOpsSet(previous_);
        gModel = nullptr;
    }

    // What the target may hold after a crash during the next write.
    void expect(std::string oldBytes, std::string newBytes) {
        old_ = std::move(oldBytes);
        new_ = std::move(newBytes);
    }

    int crashPoints = 0;
    int statesChecked = 0;
    std::vector<std::string> violations;

private:
    struct Inode {
        std::string current, synced;
    };
    struct DirectoryOp {
        std::string from, to;  // creation: from empty; unlink: to empty
        int inode;
    };
    using Names = std::map<std::string, int>;

    static void apply(Names& names, const DirectoryOp& op) {
        if (!op.from.empty()) names.erase(op.from);
        if (!op.to.empty()) names[op.to] = op.inode;
    }

    // The crash point before the next operation.
    void crashHere() {
        ++crashPoints;
        Names names = durable_;
        for (size_t persisted = 0;; ++persisted) {
            auto found = names.find(target_);
            if (found == names.end()) {
                check(std::nullopt, persisted);
            } else {
                const Inode& inode = inodes_[found->second];
                check(inode.synced, persisted);
                if (inode.current != inode.synced) {
                    check(inode.current, persisted);
                    const size_t cut = inode.synced.size() + (inode.current.size() - inode.synced.size()) / 2;
                    check(inode.current.substr(0, cut), persisted);
                    check(std::string(inode.current.size(), '\0'), persisted);
                }
            }
            if (persisted == pending_.size()) break;
            apply(names, pending_[persisted]);
        }
    }
    void check(const std::optional<std::string>& seen, size_t persisted) {
        ++statesChecked;
        if (seen == old_ || seen == new_) return;
        if (violations.size() < 5)
            violations.push_back("crash point " + std::to_string(crashPoints) + " with " + std::to_string(persisted) +
                                 " directory changes persisted: the target holds " +
                                 (seen ? std::to_string(seen->size()) + " bytes" : std::string("nothing")) +
                                 ", neither old nor new");
    }

    static int open(const char* path, int flags, mode_t mode) {
        gModel->crashHere();
        int fd = TPFileOpsReal().open(path, flags, mode);
        if (fd < 0) return fd;
        if (flags & O_DIRECTORY) {
            gModel->fds_[fd] = -1;
        } else {
            gModel->inodes_.push_back({});
            const int inode = static_cast<int>(gModel->inodes_.size()) - 1;
            gModel->fds_[fd] = inode;
            DirectoryOp op{{}, path, inode};
            apply(gModel->current_, op);
            gModel->pending_.push_back(op);
        }
        return fd;
    }
    static ssize_t write(int fd, const void* bytes, size_t length) {
        gModel->crashHere();
        ssize_t n = TPFileOpsReal().write(fd, bytes, std::min(length, kMaxWrite));
        if (n > 0) gModel->inodes_[gModel->fds_.at(fd)].current.append(static_cast<const char*>(bytes), n);
        return n;
    }
    static int fsync(int fd) {
        gModel->crashHere();
        int result = TPFileOpsReal().fsync(fd);
        if (result == 0) {
            const int inode = gModel->fds_.at(fd);
            if (inode < 0) {
                for (const auto& op : gModel->pending_) apply(gModel->durable_, op);
                gModel->pending_.clear();
            } else {
                gModel->inodes_[inode].synced = gModel->inodes_[inode].current;
            }
        }
        return result;
    }
    static int close(int fd) {
        gModel->crashHere();
        gModel->fds_.erase(fd);
        return TPFileOpsReal().close(fd);
    }
    static int rename(const char* from, const char* to) {
        gModel->crashHere();
        int result = TPFileOpsReal().rename(from, to);
        if (result == 0) {
            DirectoryOp op{from, to, gModel->current_.at(from)};
            apply(gModel->current_, op);
            gModel->pending_.push_back(op);
        }
        return result;
    }
    static int unlink(const char* path) {
        gModel->crashHere();
        int result = TPFileOpsReal().unlink(path);
        if (result == 0) {
            DirectoryOp op{path, {}, -1};
            apply(gModel->current_, op);
            gModel->pending_.push_back(op);
        }
        return result;
    }
    static int fchmod(int fd, mode_t mode) {
        gModel->crashHere();
        return TPFileOpsReal().fchmod(fd, mode);
    }

    static inline CrashModel* gModel = nullptr;
    static constexpr TPFileOps kOps = {open, write, fsync, close, rename, unlink, fchmod};

    const std::string target_;
    std::optional<std::string> old_, new_;
    std::vector<Inode> inodes_;
    Names current_, durable_;           // name -> inode, as seen now / as promised after a crash
    std::vector<DirectoryOp> pending_;  // directory changes since its last fsync, oldest first
    std::map<int, int> fds_;            // descriptor -> inode, -1 for the directory
    const TPFileOps* previous_;
};

class AtomicFileCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-atomic-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        target_ = dir_ + "/f";
        std::ofstream(target_, std::ios::binary) << version(0);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string version(int i) {
        return "version " + std::to_string(i) + "\n" + std::string(700 + 113 * (i % 37), static_cast<char>('a' + i % 26));
    }
    std::string dir_, target_;
};

TEST_F(AtomicFileCrashTest, AReaderSeesOldOrNewAtEveryCrashPoint) {
    CrashModel model(target_, version(0));
    for (int i = 1; i <= 80; ++i) {
        model.expect(version(i - 1), version(i));
        const std::string bytes = version(i);
        if (i % 2) {
            ASSERT_TRUE(TPAtomicFileWrite(target_, bytes.data(), bytes.size(), 0644));
        } else {
            TPAtomicFile file(target_);
            ASSERT_TRUE(file.open());
            FILE* stream = file.openStream();
            ASSERT_NE(stream, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), stream);
            ASSERT_TRUE(file.commit());
        }
    }
    for (const auto& violation : model.violations) ADD_FAILURE() << violation;
    EXPECT_GE(model.crashPoints, 1000);
    std::printf("crash simulation: %d crash points, %d post-crash states checked\n", model.crashPoints,
                model.statesChecked);
}

// The model itself: a writer that renames before syncing the data leaves an
// empty or partial file at some crash point.
TEST_F(AtomicFileCrashTest, TheModelCatchesARenameBeforeTheDataIsSynced) {
    CrashModel model(target_, version(0));
    model.expect(version(0), version(1));
    const TPFileOps& ops = TPFileOpsCurrent();
    const std::string temp = target_ + ".tmp", bytes = version(1);
    int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TPFileWriteAll(fd, bytes.data(), bytes.size()));
    ASSERT_EQ(ops.rename(temp.c_str(), target_.c_str()), 0);
    ASSERT_TRUE(TPFileSyncDirectoryOf(target_));
    ASSERT_EQ(ops.fsync(fd), 0);
    ops.close(fd);
    EXPECT_FALSE(model.violations.empty());
}

}  // namespace
