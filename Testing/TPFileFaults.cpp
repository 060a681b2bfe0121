/*
 * Puts a table of file operations in front of the real one, so that a chosen call fails with a
 * chosen errno and each finished call is logged, then uses it to drive a writer through its
 * failure points. The table's entries are plain functions that find the installed TPFileFaults
 * through gActive, ask shouldFail(), call the kernel or refuse, and record the outcome.
 * TPRunFileFaultLoop() first learns the new bytes from a fault-free run, then repeats the write
 * under one plan after another while checkRun() compares the disk with the log. The mutex guards
 * the counter, the log and the descriptor list, and is not held during the real call.
 */
#include "Testing/TPFileFaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

TPFileFaults* gActive = nullptr;  // the installed layer; set and cleared by the test thread

}  // namespace

// The table's entries are plain functions; they reach the installed layer
// through this friend.
struct TPFileFaultsAccess {
    // Calls go on to this table, not to the one in place before the layer was installed.
    static const TPFileOps& real() { return TPFileOpsReal(); }

    // Gives the path and directory flag noted when the descriptor was opened. One opened before
    // the layer was installed is not in the list, so descriptor 7 is then logged as "fd 7" and
    // taken for a file.
    static std::pair<std::string, bool> pathOf(int fd) {
        TPLockGuard lock(gActive->mutex_);
        for (auto& [open, entry] : gActive->open_)
            if (open == fd) return entry;
        return {"fd " + std::to_string(fd), false};
    }
    static void forget(int fd) {
        TPLockGuard lock(gActive->mutex_);
        auto& v = gActive->open_;
        v.erase(std::remove_if(v.begin(), v.end(), [fd](const auto& e) { return e.first == fd; }), v.end());
    }
    // Decides, calls and logs in that order. An injected failure returns -1 without making the
    // real call, so the file system stays as it was.
    template <typename Result, typename Call>
    static Result run(TPFileOp op, TPFileOpRecord record, Call call) {
        if (gActive->shouldFail(op)) {
            record.error = gActive->plan_.error;
            record.injected = true;
            gActive->record(record);
            errno = gActive->plan_.error;
            return -1;
        }
        Result result = call();
        record.error = result < 0 ? errno : 0;
        // Logging may allocate and so change errno; the caller must see the value the real call
        // left.
        const int saved = errno;
        gActive->record(record);
        errno = saved;
        return result;
    }

    static int open(const char* path, int flags, mode_t mode) {
        // Only the flag tells a directory from a file here: a directory opened without O_DIRECTORY
        // is logged, and later judged, as a file.
        const bool directory = (flags & O_DIRECTORY) != 0;
        int fd = run<int>(TPFileOp::Open, {TPFileOp::Open, path, {}, directory}, [&] { return real().open(path, flags, mode); });
        if (fd >= 0) {
            TPLockGuard lock(gActive->mutex_);
            gActive->open_.push_back({fd, {path, directory}});
        }
        return fd;
    }
    static ssize_t write(int fd, const void* bytes, size_t length) {
        auto [path, directory] = pathOf(fd);
        return run<ssize_t>(TPFileOp::Write, {TPFileOp::Write, path, {}, directory},
                            [&] { return real().write(fd, bytes, length); });
    }
    static int fsync(int fd) {
        auto [path, directory] = pathOf(fd);
        return run<int>(TPFileOp::Fsync, {TPFileOp::Fsync, path, {}, directory}, [&] { return real().fsync(fd); });
    }
    // Does not go through run(), because an injected failure here must still make the real call,
    // or the descriptor would leak.
    static int close(int fd) {
        auto [path, directory] = pathOf(fd);
        // Must come before the real close: once the number is free, another thread's open may get
        // it, and a later forget() would drop that new entry.
        forget(fd);
        // Like the kernel's close, a failing one still releases the descriptor.
        if (gActive->shouldFail(TPFileOp::Close)) {
            real().close(fd);
            TPFileOpRecord record(TPFileOp::Close, path, {}, directory);
            record.error = gActive->plan_.error;
            record.injected = true;
            gActive->record(record);
            errno = gActive->plan_.error;
            return -1;
        }
        int result = real().close(fd);
        const int saved = errno;
        TPFileOpRecord record(TPFileOp::Close, path, {}, directory);
        record.error = result < 0 ? saved : 0;
        gActive->record(record);
        errno = saved;
        return result;
    }
    static int rename(const char* from, const char* to) {
        return run<int>(TPFileOp::Rename, {TPFileOp::Rename, from, to}, [&] { return real().rename(from, to); });
    }
    static int unlink(const char* path) {
        return run<int>(TPFileOp::Unlink, {TPFileOp::Unlink, path}, [&] { return real().unlink(path); });
    }
    static int fchmod(int fd, mode_t mode) {
        auto [path, directory] = pathOf(fd);
        return run<int>(TPFileOp::Fchmod, {TPFileOp::Fchmod, path, {}, directory},
                        [&] { return real().fchmod(fd, mode); });
    }
};

namespace {

// The entries go by position. fsync and close have the same signature, so swapping them would
// still compile.
constexpr TPFileOps kFaultOps = {TPFileFaultsAccess::open,   TPFileFaultsAccess::write,  TPFileFaultsAccess::fsync,
                                 TPFileFaultsAccess::close,  TPFileFaultsAccess::rename, TPFileFaultsAccess::unlink,
                                 TPFileFaultsAccess::fchmod};

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* TPFileOpName(TPFileOp op) {
    switch (op) {
        case TPFileOp::Open: return "open";
        case TPFileOp::Write: return "write";
        case TPFileOp::Fsync: return "fsync";
        case TPFileOp::Close: return "close";
        case TPFileOp::Rename: return "rename";
        case TPFileOp::Unlink: return "unlink";
        case TPFileOp::Fchmod: return "fchmod";
    }
    return "?";
}

TPFileFaults::TPFileFaults() : TPFileFaults(Plan{}) {}

TPFileFaults::TPFileFaults(Plan plan) : plan_(plan) {
    EXPECT_EQ(gActive, nullptr) << "one TPFileFaults at a time";
    // Set before the table goes in, as the entries use gActive without a null check. The
    // destructor undoes the two steps in reverse order, and no call through the table may still be
    // running by then.
    gActive = this;
    previous_ = TPFileOpsSet(&kFaultOps);
}

TPFileFaults::~TPFileFaults() {
    TPFileOpsSet(previous_);
    gActive = nullptr;
}

// Counts and decides under one lock, so two threads cannot both be the k-th operation. With failAt
// 3, Once fails the third counted operation and lets the fourth pass; Persistent fails the third
// and all later ones. Operations that `only` excludes are neither counted nor failed.
bool TPFileFaults::shouldFail(TPFileOp op) {
    TPLockGuard lock(mutex_);
    if (plan_.failAt <= 0 || (plan_.only && *plan_.only != op)) return false;
    ++counted_;
    return plan_.mode == Mode::Once ? counted_ == plan_.failAt : counted_ >= plan_.failAt;
}

void TPFileFaults::record(TPFileOpRecord record) {
    TPLockGuard lock(mutex_);
    log_.push_back(std::move(record));
}

std::vector<TPFileOpRecord> TPFileFaults::log() const {
    TPLockGuard lock(mutex_);
    return log_;
}

bool TPFileFaults::injected() const {
    TPLockGuard lock(mutex_);
    return std::any_of(log_.begin(), log_.end(), [](const TPFileOpRecord& r) { return r.injected; });
}

// Matches the path the descriptor was opened with against the rename's source. A later successful
// fsync does not clear an earlier failure. The numbers in the text are 1-based places in the whole
// log, so they can differ from k when `only` is set.
std::string TPFileFaults::renameAfterFailedFsync() const {
    TPLockGuard lock(mutex_);
    for (size_t i = 0; i < log_.size(); ++i) {
        if (log_[i].op != TPFileOp::Fsync || log_[i].error == 0 || log_[i].directory) continue;
        for (size_t j = i + 1; j < log_.size(); ++j)
            if (log_[j].op == TPFileOp::Rename && log_[j].path == log_[i].path)
                return "rename of " + log_[j].path + " (op " + std::to_string(j + 1) + ") after its fsync failed (op " +
                       std::to_string(i + 1) + ")";
    }
    return {};
}

bool TPFileFaults::unlinkWasFailed(const std::string& path) const {
    TPLockGuard lock(mutex_);
    return std::any_of(log_.begin(), log_.end(), [&](const TPFileOpRecord& r) {
        return r.op == TPFileOp::Unlink && r.injected && r.path == path;
    });
}

std::optional<std::string> TPReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An absent file gives nullopt while an empty one gives an empty string; checkRun() relies on
    // the difference when the old state is "no file".
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TPFileFaultLoopCounts::summary() const {
    std::ostringstream out;
    out << cases << " fault cases (" << reportedFailures << " reported failures, " << tempLeftByFailedUnlink
        << " with the clean-up refused too), " << maxK << " operations per write";
    return out.str();
}

namespace {

// Whether an injected fault must make the write report failure: everything
// but an EINTR the writer may retry (write, open), the close of a directory
// descriptor after its sync, and the clean-up's unlink.
bool mustFail(const TPFileOpRecord& r) {
    if (!r.injected) return false;
    // EINTR from fsync, rename, fchmod or the close of a file is not excused.
    if (r.error == EINTR && (r.op == TPFileOp::Write || r.op == TPFileOp::Open)) return false;
    if (r.op == TPFileOp::Close && r.directory) return false;
    return r.op != TPFileOp::Unlink;
}

// Checks one finished run; returns whether a temporary file was left because
// its unlink was failed by the layer.
bool checkRun(const TPFileFaultWriter& writer, const TPFileFaults& faults, bool ok, const std::string& newBytes) {
    const auto log = faults.log();
    const bool renamed = std::any_of(log.begin(), log.end(), [&](const TPFileOpRecord& r) {
        return r.op == TPFileOp::Rename && r.error == 0 && r.target == writer.target;
    });
    const auto now = TPReadWholeFile(writer.target);
    // A failure after the rename, such as the sync of the directory, is reported although the new
    // file is already in place, so a successful rename counts as well as `ok`.
    if (ok || renamed) {
        EXPECT_EQ(now, std::optional<std::string>(newBytes)) << "the target must hold the new bytes";
    } else {
        EXPECT_EQ(now, writer.oldBytes) << "a write that failed before its rename must leave the old bytes";
    }
    for (const auto& r : log) {
        if (mustFail(r)) {
            EXPECT_FALSE(ok) << "injected " << TPFileOpName(r.op) << " failure on " << r.path << " reported as success";
            break;
        }
    }
    const std::string misordered = faults.renameAfterFailedFsync();
    EXPECT_TRUE(misordered.empty()) << misordered;

    bool leftByFailedUnlink = false;
    const std::string targetName = baseName(writer.target);
    for (const auto& entry : std::filesystem::directory_iterator(writer.directory)) {
        const std::string name = entry.path().filename();
        if (name == targetName ||
            std::find(writer.otherNames.begin(), writer.otherNames.end(), name) != writer.otherNames.end())
            continue;
        // Paths are compared as text, so the writer must spell its temporary file's path as
        // writer.directory plus the name for its failed unlink to be recognised.
        if (faults.unlinkWasFailed(entry.path())) {
            leftByFailedUnlink = true;
        } else {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
        // Removed so that the next run does not find and report the same file again.
        std::filesystem::remove(entry.path());
    }
    return leftByFailedUnlink;
}

}  // namespace

TPFileFaultLoopCounts TPRunFileFaultLoop(const TPFileFaultWriter& writer, std::optional<TPFileOp> only) {
    TPFileFaultLoopCounts counts;
    std::string newBytes;
    writer.prepare();
    {
        // Scoped so that the layer is gone before finish() runs and before the loop installs its
        // own.
        TPFileFaults clean;
        EXPECT_TRUE(writer.write()) << "the write must succeed without faults";
        const auto log = clean.log();
        counts.maxK = static_cast<int>(
            only ? std::count_if(log.begin(), log.end(), [&](const TPFileOpRecord& r) { return r.op == *only; })
                 : log.size());
    }
    if (writer.finish) writer.finish();
    // Read after finish(), which therefore must leave the target alone. Later runs are compared
    // with these bytes, so the writer has to produce the same ones each time.
    newBytes = TPReadWholeFile(writer.target).value_or("");
    // With equal bytes the checks could not tell an old target from a new one. An absent target
    // counts as empty here, so a writer that creates an empty file fails this.
    EXPECT_NE(newBytes, writer.oldBytes.value_or("")) << "the write must change the target";

    for (int error : {EIO, ENOSPC, EINTR}) {
        // In Persistent mode each retry of an interrupted call fails again, so a writer that
        // retries EINTR needs a limit on its attempts.
        for (auto mode : {TPFileFaults::Mode::Once, TPFileFaults::Mode::Persistent}) {
            // Ends at the first k beyond the operations the run makes. A writer with five counted
            // operations and a single fault has cases for k = 1 to 5 if each run gets that far; k
            // = 6 injects nothing, is still checked, and ends this mode only.
            for (int k = 1;; ++k) {
                SCOPED_TRACE(std::string("k=") + std::to_string(k) + " errno=" + std::to_string(error) +
                             (mode == TPFileFaults::Mode::Once ? " once" : " persistent"));
                writer.prepare();
                bool ok, hit, left;
                {
                    TPFileFaults faults({k, error, mode, only});
                    ok = writer.write();
                    hit = faults.injected();
                    left = checkRun(writer, faults, ok, newBytes);
                }
                if (writer.finish) writer.finish();
                if (!hit) break;
                ++counts.cases;
                if (!ok) ++counts.reportedFailures;
                if (left) ++counts.tempLeftByFailedUnlink;
                // Guards against a writer whose number of operations keeps growing with k, and
                // stops early after a fatal failure in a callback; failed expectations alone let
                // the loop go on.
                if (k > 10000 || ::testing::Test::HasFatalFailure()) {
                    ADD_FAILURE() << "the fault loop does not end";
                    return counts;
                }
            }
        }
    }
    return counts;
}
