// The file logger against SIGKILL: a writer process that rotates and
// compresses continually is killed at moments spread from microseconds to
// tens of milliseconds after it starts logging, and restarted in the same
// directory each time. After every kill the directory may hold only the live
// file, archives under their final names that the real bzip2 tool accepts,
// uncompressed archives and the atomic writer's temporaries; no line the
// writer was sure of is lost or doubled. A logger that starts after a kill
// finishes what was left (temporaries removed, archives compressed).
#include <bzlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string_view>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Foundation/TPCommonFile.h"
#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogFile.h"
#include "System/Log/TPConsoleLog.h"
#include "System/Notification/TPNotificationCenter.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRotationSize = 16384;
// Every record line ends in this text, so a line cut short is recognisable.
constexpr const char* kPadding = "abcdefghijklmnopqrstuvwxyz-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ.";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The decompressed content of a bzip2 file; false on any error.
bool bunzip(const std::string& path, std::string& out) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    int error = BZ_OK;
    BZFILE* bz = BZ2_bzReadOpen(&error, f, 0, 0, nullptr, 0);
    char buffer[16384];
    while (error == BZ_OK) {
        int n = BZ2_bzRead(&error, bz, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    const bool ok = error == BZ_STREAM_END;
    BZ2_bzReadClose(&error, bz);
    std::fclose(f);
    return ok;
}

TPLog::Options optionsUnder(const std::string& root, TPNotificationCenter* center) {
    TPLog::Options options;
    options.userReportDirectory = root + "/reports";
    options.cacheDirectory = root + "/cache/terrapos";
    options.userCachesDirectory = root + "/cache";
    options.center = center;
    return options;
}

TPNameValuePair fileSettings(const std::string& root, const std::string& dir) {
    TPNameValuePair s;
    s.set("LogFileLevel", 2);
    s.set("LogStackLevel", -1);
    s.set("LogConsoleLevel", -1);
    s.set("LogFileDirectory", dir);
    s.set("LogFilePrefix", "loc");
    s.set("LogCrashReportDirectory", root + "/system");
    return s;
}

// What the writer process tells its parent, in a shared file mapping (plain
// stores, no system calls, and they outlive a SIGKILL).
struct Progress {
    std::atomic<int64_t> started;
    std::atomic<int64_t> written;         // last line whose log() returned (line-buffered runs)
    std::atomic<int64_t> rotatedThrough;  // last line before a rotation: every earlier line was flushed
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// --- The writer process ---

// Run alone in a child process by the kill test below.
TEST(TPLogRotationKillChild, Writer) {
    const char* root = std::getenv("TP_LOGROT_CHILD_ROOT");
    if (!root) GTEST_SKIP() << "only run as a child process";
    const int run = std::atoi(std::getenv("TP_LOGROT_CHILD_RUN"));
    const bool lineBuffered = std::atoi(std::getenv("TP_LOGROT_CHILD_FLUSH")) != 0;
    const long lines = std::atol(std::getenv("TP_LOGROT_CHILD_LINES"));  // 0: until killed
    const std::string dir = std::string(root) + "/x";
    const int fd = ::open((std::string(root) + "/progress").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* progress = static_cast<Progress*>(mapped);

    TPNotificationCenter center;
    TPLog logger(optionsUnder(root, &center));
    TPNameValuePair s = fileSettings(root, dir);
    s.set("LogFileRotationSize", kRotationSize);
    s.set("LogFileFlush", lineBuffered);
    logger.setSettings(s);
    const std::string path = dir + "/loc.log";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ino_t inode = st.st_ino;
    progress->started.store(1);
    for (long i = 0; lines == 0 || i < lines; ++i) {
        logger.log("Generic", true, 2, "f", "run %d line %ld %s\n", run, i, kPadding);
        if (lineBuffered) progress->written.store(i);
        // The rotation check runs inside log(): a new file means that this
        // line and every earlier one went out before the rename.
        if (::stat(path.c_str(), &st) == 0 && st.st_ino != inode) {
            inode = st.st_ino;
            progress->rotatedThrough.store(i);
        }
    }
}

// --- The checks after a kill ---

// One record line: the run that wrote it and its number there.
using Record = std::pair<int, long>;

// What the directory may hold, by name.
const std::regex kArchive(R"(loc_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d{3})?\.log)");
const std::regex kCompressed(R"(loc_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d{3})?\.log\.bz2)");
const std::regex kTemporary(R"(loc_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d{3})?\.log\.bz2\.tmp-[0-9a-f]{12})");

class DirectoryChecker {
public:
    explicit DirectoryChecker(std::string dir) : dir_(std::move(dir)) {}

    struct Seen {
        int temporaries = 0;
        int uncompressed = 0;  // archives without a compressed form
        int pairs = 0;         // an archive with its compressed form beside it
        int compressed = 0;
    };

    // Checks every file of the directory and returns the records found. A
    // failure names the file.
    Seen check(std::vector<Record>& records) {
        Seen seen;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        std::vector<std::string> fresh;
        for (const std::string& name : names)
            if (std::regex_match(name, kCompressed) && !compressed_.count(name)) fresh.push_back(name);
        bzipTest(fresh);
        for (const std::string& name : fresh) {
            std::string text;
            EXPECT_TRUE(bunzip(dir_ + "/" + name, text)) << name;
            auto& parsed = compressed_[name];
            parsed.text = text;
            parse(name, text, false, parsed.records);
        }
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            if (name == "loc.log") {
                parse(name, readFile(dir_ + "/" + name), true, records);
            } else if (std::regex_match(name, kCompressed)) {
                ++seen.compressed;
                const auto& parsed = compressed_.at(name);
                records.insert(records.end(), parsed.records.begin(), parsed.records.end());
            } else if (std::regex_match(name, kArchive)) {
                const std::string text = readFile(dir_ + "/" + name);
                if (names.count(name + ".bz2")) {
                    // Killed between the commit of the compressed form and the
                    // removal of its source: both hold the same lines, once.
                    ++seen.pairs;
                    EXPECT_EQ(compressed_.at(name + ".bz2").text, text);
                } else {
                    ++seen.uncompressed;
                    // Renamed whole from the live file, never written again.
                    Parsed& parsed = uncompressed_[name];
                    if (parsed.text != text) {
                        parsed.text = text;
                        parsed.records.clear();
                        parse(name, text, false, parsed.records);
                    }
                    records.insert(records.end(), parsed.records.begin(), parsed.records.end());
                }
            } else if (std::regex_match(name, kTemporary)) {
                ++seen.temporaries;
            } else {
                ADD_FAILURE() << "unexpected file " << name;
            }
        }
        // A compressed archive never disappears (nothing is pruned here).
        for (const auto& [name, parsed] : compressed_) EXPECT_TRUE(names.count(name)) << name << " vanished";
        return seen;
    }

private:
    struct Parsed {
        std::string text;
        std::vector<Record> records;
    };

    // The real tool, once for every archive not seen before.
    void bzipTest(const std::vector<std::string>& names) {
        if (names.empty()) return;
        std::string command = "bzip2 -t";
        for (const std::string& name : names) command += " '" + dir_ + "/" + name + "'";
        command += " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Reads the lines of one file. Every line ends in a newline, except the
    // last one of the live file, which a kill may have cut (it is not
    // counted). A record line that was cut by a kill is followed by the
    // header of the next start (or ends the live file); any other line is
    // whole.
    static void parse(const std::string& name, const std::string& text, bool live, std::vector<Record>& records) {
        if (!live) {
            EXPECT_FALSE(text.empty()) << name;
            EXPECT_EQ(text.back(), '\n') << name << " does not end in a whole line";
        }
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            if (end == std::string::npos) break;  // the live file's cut tail
            const std::string_view line(text.data() + start, end - start);
            start = end + 1;
            // The next start ends a cut line before its header, which a
            // further kill may keep from the file.
            const bool nextIsHeader =
                text.compare(start, 15, "Binary Images:\n") == 0 || (live && start == text.size());
            Record record;
            if (parseRecord(line, record)) {
                records.push_back(record);
            } else if (line.find(",\"f\",run ") != std::string::npos) {
                EXPECT_TRUE(nextIsHeader) << name << ": broken record line: " << line;
            } else {
                const bool known = line == "Binary Images:" || line.rfind("STATUS,", 0) == 0 ||
                                   line.find(" - ") != std::string::npos;
                EXPECT_TRUE(known || nextIsHeader) << name << ": broken line: " << line;
            }
        }
    }

    // `STATUS,Generic,Time,<s>.<ms>,Function,"f",run <r> line <i> <padding>`, exactly.
    static bool parseRecord(std::string_view line, Record& out) {
        auto literal = [&](std::string_view text) {
            if (line.substr(0, text.size()) != text) return false;
            line.remove_prefix(text.size());
            return true;
        };
        auto number = [&](long& value, size_t minDigits) {
            size_t n = 0;
            value = 0;
            while (n < line.size() && line[n] >= '0' && line[n] <= '9') value = value * 10 + (line[n++] - '0');
            line.remove_prefix(n);
            return n >= minDigits && n < 16;
        };
        long seconds = 0, milliseconds = 0, run = 0, index = 0;
        if (!literal("STATUS,Generic,Time,") || !number(seconds, 1) || !literal(".") || !number(milliseconds, 3) ||
            !literal(",Function,\"f\",run ") || !number(run, 1) || !literal(" line ") || !number(index, 1) ||
            !literal(" ") || line != kPadding)
            return false;
        out = {static_cast<int>(run), index};
        return true;
    }

    const std::string dir_;
    std::map<std::string, Parsed> compressed_;  // final names are written once, whole
    std::map<std::string, Parsed> uncompressed_;
};

// Every run's lines are there at most once, from 0 without a gap, and at
// least through the line the run was sure of (required, -1 for none).
void checkRecords(const std::vector<Record>& records, const std::vector<long>& required) {
    std::vector<std::vector<int>> counts(required.size());
    for (const auto& [run, line] : records) {
        ASSERT_GE(run, 0);
        ASSERT_LT(static_cast<size_t>(run), required.size()) << "a line of a run that never started";
        auto& c = counts[static_cast<size_t>(run)];
        if (c.size() <= static_cast<size_t>(line)) c.resize(static_cast<size_t>(line) + 1, 0);
        ++c[static_cast<size_t>(line)];
    }
    for (size_t run = 0; run < required.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto& c = counts[run];
        EXPECT_GE(static_cast<long>(c.size()) - 1, required[run]) << "lines lost at the end";
        for (size_t line = 0; line < c.size(); ++line) {
            ASSERT_LE(c[line], 1) << "line " << line << " doubled";
            ASSERT_EQ(c[line], 1) << "line " << line << " lost";
        }
    }
}

class TPLogRotationKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In memory where there is a memory file system: the compression's
        // fsync calls would otherwise set the pace, and a kill keeps what the
        // page cache holds either way.
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/tplogkill.XXXXXX" : "/tmp/tplogkill.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ + "/x";
        const int fd = ::open((root_ + "/progress").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        void* mapped = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        progress_ = static_cast<Progress*>(mapped);
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (progress_) ::munmap(progress_, sizeof(Progress));
        if (!HasFailure()) fs::remove_all(root_);
    }

    // Starts writer run `run`; true once it has applied its settings and logs.
    bool startWriter(int run, bool lineBuffered, long lines) {
        progress_->started.store(0);
        progress_->written.store(-1);
        progress_->rotatedThrough.store(-1);
        const std::string errPath = root_ + "/writer.err";
        child_ = ::fork();
        if (child_ == 0) {
            ::setenv("TP_LOGROT_CHILD_ROOT", root_.c_str(), 1);
            ::setenv("TP_LOGROT_CHILD_RUN", std::to_string(run).c_str(), 1);
            ::setenv("TP_LOGROT_CHILD_FLUSH", lineBuffered ? "1" : "0", 1);
            ::setenv("TP_LOGROT_CHILD_LINES", std::to_string(lines).c_str(), 1);
            if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
            if (int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); err >= 0)
                ::dup2(err, STDERR_FILENO);
            ::execl("/proc/self/exe", "writer", "--gtest_filter=TPLogRotationKillChild.Writer", nullptr);
            ::_exit(127);
        }
        if (child_ < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (progress_->started.load() == 0) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                ADD_FAILURE() << "the writer ended before logging: " << readFile(errPath);
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    // Reaps the writer; its wait status.
    int reap() {
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        return status;
    }

    std::string root_, dir_;
    Progress* progress_ = nullptr;
    pid_t child_ = -1;
};

TEST_F(TPLogRotationKillTest, KilledWhileRotatingLeavesWholeArchivesAndLosesNoLine) {
    // Kill moments spread evenly on a log scale from 1 us to 30 ms; odd runs
    // write line-buffered (every line returned from log() is on disk), even
    // runs fully buffered (only lines before the last rotation are).
    // A writer takes about 10 ms to start, ten times that under the
    // sanitizers; past the time budget the kills stop once 40 are done.
#ifdef TERRAPOS_SANITIZED
    constexpr int kKills = 50;
#else
    constexpr int kKills = 120;
#endif
    constexpr auto kBudget = std::chrono::seconds(10);
    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> exponent(0.0, std::log(30000.0));
    DirectoryChecker checker(dir_);
    std::vector<long> required;
    DirectoryChecker::Seen total;
    int kills = 0;
    const auto began = std::chrono::steady_clock::now();
    for (; kills < kKills && (kills < 40 || std::chrono::steady_clock::now() - began < kBudget); ++kills) {
        SCOPED_TRACE("run " + std::to_string(kills));
        const bool lineBuffered = kills % 2 == 1;
        ASSERT_TRUE(startWriter(kills, lineBuffered, 0));
        const auto delay = std::chrono::duration<double, std::micro>(std::exp(exponent(random)));
        const auto at = std::chrono::steady_clock::now() + delay;
        if (delay > std::chrono::microseconds(200)) std::this_thread::sleep_until(at);
        while (std::chrono::steady_clock::now() < at) {
        }
        ::kill(child_, SIGKILL);
        const int status = reap();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
        required.push_back(lineBuffered ? progress_->written.load() : progress_->rotatedThrough.load());

        std::vector<Record> records;
        const DirectoryChecker::Seen seen = checker.check(records);
        checkRecords(records, required);
        if (HasFailure()) return;
        total.temporaries += seen.temporaries > 0;
        total.uncompressed += seen.uncompressed > 0;
        total.pairs += seen.pairs > 0;
    }

    // A last run that ends normally finishes every leftover.
    ASSERT_TRUE(startWriter(kills, false, 3000));
    const int status = reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(root_ + "/writer.err");
    required.push_back(2999);
    std::vector<Record> records;
    const DirectoryChecker::Seen seen = checker.check(records);
    checkRecords(records, required);
    EXPECT_EQ(seen.temporaries, 0);
    EXPECT_EQ(seen.uncompressed, 0);
    EXPECT_EQ(seen.pairs, 0);
    EXPECT_GE(seen.compressed, 20);  // the last run alone rotates about 24 times
    std::printf("%d kills in %.1f s; kills that left a temporary: %d, an uncompressed archive: %d, an archive "
                "beside its compressed form: %d; %d archives at the end\n",
                kills, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                total.temporaries, total.uncompressed, total.pairs, seen.compressed);
}

// --- A start after a kill, file by file ---

class ConsoleCapture {
public:
    ConsoleCapture() {
        TPConsoleLogSetWriter([this](int, const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += text;
        });
    }
    ~ConsoleCapture() { TPConsoleLogSetWriter({}); }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

TEST(TPLogLeftoversTest, AStartFinishesWhatAKilledLoggerLeft) {
    struct Case {
        int storageCount;
        std::vector<std::string> archives;  // the compressed archives of the leftovers that remain
    } cases[] = {
        {-1, {"loc_2020-01-01_00-00-00.log.bz2", "loc_2020-01-01_00-00-01.log.bz2"}},
        // The new logger's own archive is the newest of the two kept.
        {2, {"loc_2020-01-01_00-00-01.log.bz2"}},
        {0, {}},
    };
    const std::vector<std::string> foreign = {"other_2020-01-01_00-00-00.log.bz2.tmp-0123456789ab",
                                              "loc_notes.tmp-0123456789ab", ".tp.tmp-0123456789ab",
                                              "loc_2020-01-01_00-00-03.log.bz2.tmp-XYZ"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storageCount);
        char pattern[] = "/tmp/tplogleft.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string root = pattern, dir = root + "/x";
        fs::create_directories(dir);
        // An archive whose compression never ran, one whose compressed form
        // was committed just before the kill, a compression cut short, and a
        // live file that ends mid-line.
        writeFile(dir + "/loc_2020-01-01_00-00-00.log", "orphan line\n");
        writeFile(dir + "/loc_2020-01-01_00-00-01.log", "committed line\n");
        ASSERT_EQ(TPCommonBzipFile((dir + "/loc_2020-01-01_00-00-01.log").c_str(),
                                   (dir + "/loc_2020-01-01_00-00-01.log.bz2").c_str()),
                  1);
        writeFile(dir + "/loc_2020-01-01_00-00-02.log.bz2.tmp-0123456789ab", "BZh1 cut short");
        writeFile(dir + "/loc.log", "STATUS,Generic,Time,1.000,Function,\"f\",cut li");
        for (const auto& name : foreign) writeFile(dir + "/" + name, "not ours");

        ConsoleCapture console;
        TPNotificationCenter center;
        {
            TPLog logger(optionsUnder(root, &center));
            TPNameValuePair s = fileSettings(root, dir);
            s.set("LogFileStorageCount", c.storageCount);
            logger.setSettings(s);
            // A rotation of the new logger right away is its own: the
            // recovery must not take its archive.
            logger.log("Generic", true, 2, "f", "new line\n");
            logger.rotate();
            logger.waitForCompression();
        }
        std::vector<std::string> archives, newest;
        for (const auto& name : TPLogListDirectoryNewestFirst(dir)) {
            if (name.rfind("loc_2020-", 0) == 0 && name.find(".tmp-") == std::string::npos) archives.push_back(name);
            if (name.rfind("loc_2020-", 0) != 0 && TPLogIsArchiveName(name, "loc")) newest.push_back(name);
        }
        std::sort(archives.begin(), archives.end());
        EXPECT_EQ(archives, c.archives);
        for (const auto& name : archives) {
            std::string text;
            ASSERT_TRUE(bunzip(dir + "/" + name, text)) << name;
            EXPECT_EQ(text, name.find("00-00-00") != std::string::npos ? "orphan line\n" : "committed line\n");
        }
        // The new logger's archive: compressed by its own job, holding the
        // fragment on a line of its own before the new header.
        ASSERT_EQ(newest.size(), c.storageCount == 0 ? 0u : 1u) << ::testing::PrintToString(newest);
        if (!newest.empty()) {
            std::string text;
            ASSERT_TRUE(bunzip(dir + "/" + newest[0], text)) << newest[0];
            EXPECT_EQ(text.rfind("STATUS,Generic,Time,1.000,Function,\"f\",cut li\nBinary Images:\n", 0), 0u);
            EXPECT_NE(text.find(",\"f\",new line\n"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(dir + "/loc_2020-01-01_00-00-02.log.bz2.tmp-0123456789ab"));
        for (const auto& name : foreign) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
        EXPECT_EQ(console.text().find("Failed to write"), std::string::npos) << console.text();
        fs::remove_all(root);
    }
}

}  // namespace
