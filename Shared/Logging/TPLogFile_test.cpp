// The file logger against real files: settings, header, rotation with real
// bzip2 archives, pruning, the diagnostics dump, symlinks, many writers.
#include <bzlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogFile.h"
#include "System/Log/TPConsoleLog.h"
#include "System/Notification/TPNotificationCenter.h"
#include "Testing/TPOpenDescriptors.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the calling test.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opening the stream truncates, so an existing file is replaced, not extended.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The decompressed content of a bzip2 file through libbz2's stream reader;
// fails the test on any error.
std::string bunzip(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    // Fatal assertions need a void function, so this records the failure and the next line returns
    // by hand.
    EXPECT_NE(f, nullptr) << path;
    if (!f) return {};
    int error = BZ_OK;
    BZFILE* bz = BZ2_bzReadOpen(&error, f, 0, 0, nullptr, 0);
    std::string out;
    char buffer[4096];
    // The reader reports BZ_OK while more data may follow and BZ_STREAM_END with the last block.
    // That last call can still deliver bytes, so they are appended before the loop tests the
    // status again.
    while (error == BZ_OK) {
        int n = BZ2_bzRead(&error, bz, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    // Any status other than a proper end of stream means a damaged or truncated archive. It is
    // checked before the close call overwrites it.
    EXPECT_EQ(error, BZ_STREAM_END) << path;
    BZ2_bzReadClose(&error, bz);
    std::fclose(f);
    return out;
}

// Keeps the newest-first order of the listing, which the pruning tests rely on when they compare
// by index.
std::vector<std::string> archivesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& name : TPLogListDirectoryNewestFirst(dir))
        if (TPLogIsArchiveName(name, prefix)) names.push_back(name);
    return names;
}

// The console lines, captured for the test's life.
class ConsoleCapture {
public:
    ConsoleCapture() {
        // The writer captures this object, so it must not outlive it; the destructor replaces it
        // with an empty one.
        TPConsoleLogSetWriter([this](int, const char* text) {
            // Console lines can come from the compression queue as well as from the test's own
            // thread.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~ConsoleCapture() { TPConsoleLogSetWriter({}); }
    // Counts lines that contain the text, so a line with two occurrences counts once.
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Gives each test its own temporary root, console capture, notification center and a logger built
// on first use. The logger is declared after the console and center it works with, so even without
// TearDown it would be destroyed before them.
class TPLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The baseline is taken before any logger exists, so TearDown can tell whether the logger
        // left a file or directory open.
        fdsBefore_ = TPTestOpenDescriptorCount();
        char pattern[] = "/tmp/tplogfile.XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable
        // array. A fatal failure here keeps the test body from running without a directory.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Only the path is set; the directory is left uncreated so that tests can check that the
        // logger makes it.
        dir_ = root_ + "/x";
        options_.userReportDirectory = root_ + "/reports";
        options_.cacheDirectory = root_ + "/cache/terrapos";
        options_.userCachesDirectory = root_ + "/cache";
        options_.center = &center_;
    }
    void TearDown() override {
        // The logger goes first: its open log file would otherwise count as a leak, and it could
        // still be writing while the tree is removed.
        log_.reset();
        fs::remove_all(root_);
        EXPECT_EQ(TPTestOpenDescriptorCount(), fdsBefore_) << "descriptors leaked";
    }

    // Built on demand, so a test can prepare files or options before the first call. Resetting
    // log_ makes the next call start a new logger from the same options.
    TPLog& logger() {
        if (!log_) log_ = std::make_unique<TPLog>(options_);
        return *log_;
    }
    // File at STATUS in dir_/loc.log, plus `extra` settings.
    TPNameValuePair fileSettings() {
        TPNameValuePair s;
        s.set("LogFileLevel", 2);
        // Stack and console output are turned off so that the file is the main destination under
        // test.
        s.set("LogStackLevel", -1);
        s.set("LogConsoleLevel", -1);
        s.set("LogFileDirectory", dir_);
        s.set("LogFilePrefix", "loc");
        s.set("LogCrashReportDirectory", root_ + "/system");
        return s;
    }
    std::string logPath() const { return dir_ + "/loc.log"; }

    ConsoleCapture console_;
    TPNotificationCenter center_;
    TPLog::Options options_;
    std::unique_ptr<TPLog> log_;
    std::string root_, dir_;
    int fdsBefore_ = 0;
};

// --- Settings ---

TEST_F(TPLogFileTest, SettingsApplication) {
    // Each row holds the settings to apply and the state expected afterwards. Levels that a row
    // does not set show the defaults: -1 for file and buffer, 0 for console and stack. A buffer
    // size of 20000000 is expected to come out as 10485760, and size 0 or level -1 as no buffer.
    struct Case {
        const char* name;
        std::map<std::string, int> ints;
        std::map<std::string, std::string> strings;
        int fileLevel, bufferLevel, consoleLevel, stackLevel;
        bool fileOpen;
        int bufferCapacity;  // 0: no ring buffer
    } cases[] = {
        {"initial", {}, {}, -1, -1, 0, 0, false, 0},
        {"file", {{"LogFileLevel", 2}}, {{"LogFileDirectory", "x"}, {"LogFilePrefix", "loc"}}, 2, -1, 0, 0, true, 0},
        {"file without prefix", {{"LogFileLevel", 2}}, {{"LogFileDirectory", "x"}}, 2, -1, 0, 0, false, 0},
        {"explicit path", {{"LogFileLevel", 1}}, {{"LogFile", "x/explicit.log"}}, 1, -1, 0, 0, true, 0},
        {"file off", {{"LogFileLevel", -1}}, {{"LogFileDirectory", "x"}, {"LogFilePrefix", "loc"}}, -1, -1, 0, 0, false, 0},
        {"buffer", {{"LogBufferLevel", 2}, {"LogBufferSize", 4096}}, {}, -1, 2, 0, 0, false, 4096},
        {"buffer capped", {{"LogBufferLevel", 2}, {"LogBufferSize", 20000000}}, {}, -1, 2, 0, 0, false, 10485760},
        {"buffer size 0", {{"LogBufferLevel", 2}, {"LogBufferSize", 0}}, {}, -1, 2, 0, 0, false, 0},
        {"buffer off", {{"LogBufferLevel", -1}, {"LogBufferSize", 4096}}, {}, -1, -1, 0, 0, false, 0},
        {"console and stack", {{"LogConsoleLevel", 3}, {"LogStackLevel", -1}}, {}, -1, -1, 3, -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Absent keys keep their earlier values, so each row needs a new logger or the previous
        // row's levels would carry over.
        log_.reset();
        TPNameValuePair s;
        for (const auto& [k, v] : c.ints) s.set(k.c_str(), v);
        // Strings in the table are paths relative to the test's root. The prefix is a plain name,
        // so the next line sets it again without the root.
        for (const auto& [k, v] : c.strings) s.set(k.c_str(), root_ + "/" + v);
        if (c.strings.count("LogFilePrefix")) s.set("LogFilePrefix", "loc");
        logger().setSettings(s);
        EXPECT_EQ(logger().fileLevel(), c.fileLevel);
        EXPECT_EQ(logger().bufferLevel(), c.bufferLevel);
        EXPECT_EQ(logger().consoleLevel(), c.consoleLevel);
        EXPECT_EQ(logger().stackLevel(), c.stackLevel);
        // An empty current path is how the logger reports that no file is open.
        EXPECT_EQ(!logger().currentPath().empty(), c.fileOpen);
        auto ring = logger().ringBuffer();
        // A missing ring buffer counts as capacity 0, which lets one column cover both the size
        // and the absence.
        EXPECT_EQ(ring ? ring->capacity() : 0, c.bufferCapacity);
    }
}

TEST_F(TPLogFileTest, AbsentKeysKeepFieldsAndNoticeFlagsApply) {
    TPNameValuePair s;
    s.set("LogFileLevel", 1);
    s.set("ShowError", true);
    s.set("LogShowUI", true);
    logger().setSettings(s);
    // An empty set of settings must act as "no change", not as a reset to the defaults.
    logger().setSettings(TPNameValuePair());
    EXPECT_EQ(logger().fileLevel(), 1);
    EXPECT_TRUE(logger().showError());
    EXPECT_TRUE(logger().showUI());
}

TEST_F(TPLogFileTest, OpensTheFileWithDirectoriesAndKeepsItOnReapply) {
    logger().setSettings(fileSettings());
    ASSERT_EQ(logger().currentPath(), logPath());
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The mask keeps only the permission bits, so the comparison ignores the file type: the new
    // directory is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The same path is already open, so applying the settings again must not start a second
    // header.
    logger().setSettings(fileSettings());
    logger().flush();
    const std::string text = readFile(logPath());
    size_t headers = 0;
    // The search resumes one character after each hit, so every header in the file is counted.
    for (size_t p = text.find("Binary Images:"); p != std::string::npos; p = text.find("Binary Images:", p + 1)) ++headers;
    EXPECT_EQ(headers, 1u);
    // The notice appears for each application of the settings, two here, although the file was
    // started once.
    EXPECT_EQ(console_.count("NOTICE,TPLog,logging locations to " + logPath() + " no flush"), 2);
}

TEST_F(TPLogFileTest, HeaderHasImagesVersionsExecutableAndSettings) {
    logger().setSettings(fileSettings());
    logger().flush();
    const std::string text = readFile(logPath());
    ASSERT_EQ(text.rfind("Binary Images:\n", 0), 0u);
    // The first image is marked "+"; the test program itself is listed with a
    // build-id that is not all zeros.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // An image line ends with "> ", the full path and a newline, so this finds the program's own
    // entry and not another mention of the path.
    const size_t exeLine = text.find("> " + exe + "\n");
    ASSERT_NE(exeLine, std::string::npos);
    // Searching backwards from the end of the entry finds the bracket that opens its build-id.
    const size_t open = text.rfind('<', exeLine);
    const std::string uuid = text.substr(open + 1, exeLine - open - 1);
    // Sixteen bytes at two hex digits each give 32 characters.
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_NE(uuid, std::string(32, '0'));
    EXPECT_NE(text.find(" +"), std::string::npos);
    for (const char* needle :
         {"STATUS,Generic,Time,", "Terrapos-", "terraposd was compiled on ", " @ system model ",
          "HRPlatformSerialNumber: ", "Begin settings dump (read at construction of TPSettings or upon plinth "
                                      "notification 'com.orvane.terraposd/prefs')\n",
          "LogFilePrefix = loc", "End settings dump\n"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
    // The full executable path must stand directly before the system model text, not merely
    // somewhere in the header.
    EXPECT_NE(text.find(exe + " @ system model "), std::string::npos);
}

// --- Rotation ---

TEST_F(TPLogFileTest, RotatesAtItsSizeIntoABzip2ArchiveAndStartsAFreshFile) {
    // Well above the header, whose size depends on the images loaded (a
    // sanitizer runtime adds several).
    constexpr int kRotationSize = 16000;
    TPNameValuePair s = fileSettings();
    s.set("LogFileRotationSize", kRotationSize);
    logger().setSettings(s);
    // The flush puts the header on disk first; without it the measured size could be too small.
    const uintmax_t headerSize = [&] {
        logger().flush();
        return fs::file_size(logPath());
    }();
    // At least half of the rotation size must be left for log lines, since a header near the limit
    // would make the line counts below meaningless.
    ASSERT_LT(headerSize, kRotationSize / 2u);
    // Rotation renames the file and starts a fresh one, so the file shrinks;
    // the archive itself appears only once the background compression ends.
    int i = 0;
    uintmax_t lastSize = headerSize;
    bool rotated = false;
    // The bound turns a rotation that never comes into a test failure instead of an endless loop.
    while (!rotated && i < 4000) {
        logger().log("Generic", true, 2, "f", "line %d\n", i++);
        // The size is read from disk, so each line has to be flushed before it can be seen there.
        logger().flush();
        uintmax_t size = fs::file_size(logPath());
        // Appending can only make the file grow, so a smaller size means that a fresh file has
        // taken its place.
        rotated = size < lastSize;
        lastSize = size;
    }
    ASSERT_LT(i, 4000) << "never rotated";
    const int rotatedAfter = i;
    // These few lines are far too short to fill the fresh file, so they must all stay in it.
    for (int k = 0; k < 3; ++k) logger().log("Generic", true, 2, "f", "line %d\n", i++);
    // The archive can be listed and read reliably only after the background job has ended.
    logger().waitForCompression();
    logger().flush();

    const auto archives = archivesIn(dir_, "loc");
    ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(archives);
    const std::string& name = archives[0];
    // loc_yyyy-MM-dd_HH-mm-ss.log.bz2
    ASSERT_EQ(name.size(), std::string("loc_2024-01-01_00-00-00.log.bz2").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 8), ".log.bz2");
    const std::string archived = bunzip(dir_ + "/" + name);
    // Rotation follows the line that reaches the limit, so the archive holds at least 16000 bytes
    // and exceeds that by less than one line, taken here as under 200 bytes.
    EXPECT_GE(archived.size(), static_cast<size_t>(kRotationSize));
    EXPECT_LT(archived.size(), kRotationSize + 200u);
    EXPECT_EQ(archived.rfind("Binary Images:\n", 0), 0u);
    // Every line up to the one that crossed the size is in the archive, in
    // order, and the rest in the fresh file, which starts with a header.
    const std::string current = readFile(logPath());
    EXPECT_EQ(current.rfind("Binary Images:\n", 0), 0u);
    for (int k = 0; k < i; ++k) {
        const std::string needle = ",\"f\",line " + std::to_string(k) + "\n";
        const bool inArchive = archived.find(needle) != std::string::npos;
        const bool inCurrent = current.find(needle) != std::string::npos;
        // Checking both files for every line catches a line that is lost, duplicated or put on the
        // wrong side of the rotation.
        EXPECT_EQ(inArchive, k < rotatedAfter) << k;
        EXPECT_EQ(inCurrent, k >= rotatedAfter) << k;
    }
}

TEST_F(TPLogFileTest, PruningKeepsOnlyTheNewestArchives) {
    struct Case {
        int storageCount;
        // With five rotations numbered 0 to 4, a count of 2 leaves 4 and 3, a count of 0 leaves
        // nothing, and -1 turns pruning off and leaves all five.
        std::vector<int> survivors;  // rotations whose archive survives, newest first
    } cases[] = {{2, {4, 3}}, {0, {}}, {-1, {4, 3, 2, 1, 0}}, {1, {4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storageCount);
        // The old logger is closed before its directory is deleted and rebuilt for the next case.
        log_.reset();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Two decoys: one has an archive's form but another prefix, the other has the prefix but
        // not an archive's ending. Pruning must leave both alone, even with a count of 0.
        writeFile(dir_ + "/other_2000-01-01_00-00-00.log", "not ours");
        writeFile(dir_ + "/loc_notes.txt", "not an archive");
        TPNameValuePair s = fileSettings();
        s.set("LogFileStorageCount", c.storageCount);
        logger().setSettings(s);
        for (int r = 0; r < 5; ++r) {
            logger().log("Generic", true, 2, "f", "rotation %d\n", r);
            logger().rotate();
        }
        logger().waitForCompression();
        const auto archives = archivesIn(dir_, "loc");
        // This check is fatal because the loop below indexes the survivors by archive position.
        ASSERT_EQ(archives.size(), c.survivors.size());
        for (size_t k = 0; k < archives.size(); ++k) {
            ASSERT_EQ(archives[k].substr(archives[k].size() - 4), ".bz2");
            const std::string text = bunzip(dir_ + "/" + archives[k]);
            // Matching the content by position proves which rotations survived and also that their
            // names sort in rotation order.
            EXPECT_NE(text.find("rotation " + std::to_string(c.survivors[k]) + "\n"), std::string::npos) << archives[k];
        }
        EXPECT_TRUE(fs::exists(dir_ + "/other_2000-01-01_00-00-00.log"));
        EXPECT_TRUE(fs::exists(dir_ + "/loc_notes.txt"));
    }
}

// Rotations outpace the compressor: archives still queued for compression
// count towards the storage but are never pruned before their job has run.
TEST_F(TPLogFileTest, PruningNeverDeletesArchivesStillQueuedForCompression) {
    // The job function is called directly, without a logger, so the test decides exactly which
    // archives are still waiting.
    fs::create_directories(dir_);
    std::vector<std::string> queued;
    for (int r = 0; r < 6; ++r) {
        const std::string archive = dir_ + "/loc_2020-01-01_00-00-0" + std::to_string(r) + ".log";
        writeFile(archive, "rotation " + std::to_string(r) + "\n");
        queued.push_back(archive);
    }
    // In job 0 the names ending in 05 and 04 fill the two slots. Those ending in 03 to 01 are
    // beyond the limit but newer than the settled archive, so they stay, and the freshly
    // compressed 00 is pruned.
    for (size_t job = 0; job < queued.size(); ++job) {
        TPLogCompressArchive(queued[job], queued[job] + ".bz2", dir_, "loc", 2);
        for (size_t later = job + 1; later < queued.size(); ++later)
            ASSERT_TRUE(fs::exists(queued[later])) << "job " << job << " pruned " << queued[later];
    }
    // Once the last job has run every archive is settled, so just the two newest remain, both
    // compressed.
    EXPECT_EQ(archivesIn(dir_, "loc"),
              (std::vector<std::string>{"loc_2020-01-01_00-00-05.log.bz2", "loc_2020-01-01_00-00-04.log.bz2"}));
    EXPECT_EQ(console_.count("Failed to write"), 0);
}

TEST_F(TPLogFileTest, AFailedCompressionKeepsTheSource) {
    fs::create_directories(dir_);
    const std::string archive = dir_ + "/loc_2020-01-01_00-00-00.log";
    writeFile(archive, "keep me\n");
    // The target's directory does not exist, so the compressed file cannot be written. The count
    // of 3 still lets pruning run, and the single source is well within it.
    TPLogCompressArchive(archive, root_ + "/missing/loc.log.bz2", dir_, "loc", 3);
    EXPECT_EQ(readFile(archive), "keep me\n");
    EXPECT_EQ(console_.count("ERROR,TPLog,Failed to write " + root_ + "/missing/loc.log.bz2"), 1);
}

// --- Symlinks ---

TEST_F(TPLogFileTest, APlantedSymlinkIsNotFollowed) {
    // The link is put in place before the logger exists, so the very first open of the log file
    // meets it.
    fs::create_directories(dir_);
    const std::string victim = root_ + "/victim";
    writeFile(victim, "precious");
    fs::create_symlink(victim, logPath());
    logger().setSettings(fileSettings());
    // The logger must refuse to open the file and report no path, not write to the link's target.
    EXPECT_EQ(logger().currentPath(), "");
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(console_.count("ERROR,TPLog,could not open locations log " + logPath()), 1);

    // Symlinks at the archive names of this second and the next: rotation
    // replaces or avoids them, never writes through them.
    fs::remove(logPath());
    // Removing the link leaves its target alone, and the same logger can then open a real file at
    // that path.
    logger().setSettings(fileSettings());
    ASSERT_EQ(logger().currentPath(), logPath());
    const std::string dangling = root_ + "/dangling-target";
    // The clock may tick between this reading and the rotation, so links are made for two
    // consecutive seconds.
    const time_t now = time(nullptr);
    for (time_t t = now; t <= now + 1; ++t) {
        // Opening this link for writing with creation would make the missing target appear, which
        // the last check would notice.
        fs::create_symlink(dangling, dir_ + "/loc_" + TPLogFileTimestamp(t) + ".log");
        // The name with "_001" is covered too, with a link to a file that has content, so that
        // falling back to that name cannot overwrite it unnoticed.
        fs::create_symlink(victim, dir_ + "/loc_" + TPLogFileTimestamp(t) + "_001.log");
    }
    logger().log("Generic", true, 2, "f", "archived line\n");
    logger().rotate();
    logger().waitForCompression();
    // The first check shows that no existing target was overwritten, the second that no new one
    // was created through a link.
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fs::exists(dangling));
}

// --- Ring buffer through the logger ---

TEST_F(TPLogFileTest, RingBufferTakesLinesAndIsCopiedIntoANewFile) {
    TPNameValuePair s;
    // Level 1 lets warnings through and keeps out the level 2 line logged first.
    s.set("LogBufferLevel", 1);
    // Small enough that five warnings overflow it, so the oldest text has to give way.
    s.set("LogBufferSize", 64);
    s.set("LogConsoleLevel", -1);
    logger().setSettings(s);
    logger().log("Generic", true, 2, "f", "status is above the buffer level\n");
    for (int i = 0; i < 5; ++i) logger().log("Generic", true, 1, "f", "warning %d\n", i);
    std::unique_ptr<char[]> held;
    const int32_t n = logger().ringBuffer()->copyContents(held);
    const std::string text(held.get(), static_cast<size_t>(n));
    // The buffer has wrapped, so the copy is exactly as long as its capacity, and the newest
    // warning is still in it.
    EXPECT_EQ(n, 64);
    EXPECT_NE(text.find("warning 4\n"), std::string::npos);
    EXPECT_EQ(text.find("status"), std::string::npos);

    // Growing the buffer keeps its contents; opening a file copies them there.
    s.set("LogBufferSize", 4096);
    logger().setSettings(s);
    EXPECT_EQ(logger().ringBuffer()->capacity(), 4096);
    logger().log("Generic", true, 1, "f", "after growing\n");
    // The buffer keys are repeated with the same values, so opening the file is the only change
    // that matters here.
    TPNameValuePair withFile = fileSettings();
    withFile.set("LogBufferLevel", 1);
    withFile.set("LogBufferSize", 4096);
    logger().setSettings(withFile);
    logger().flush();
    const std::string file = readFile(logPath());
    // These lines were logged before any file was open, so they can have reached it only through
    // the buffer.
    EXPECT_NE(file.find("WARNING,Generic,Time,"), std::string::npos);
    EXPECT_NE(file.find("warning 4\n"), std::string::npos);
    EXPECT_NE(file.find("after growing\n"), std::string::npos);
}

// --- Diagnostics dump ---

TEST_F(TPLogFileTest, TheNotificationDumpsLogsAndSideFiles) {
    // The dump is spread over two places: the report directory takes the logs and the user
    // information, and the system directory takes the other side files.
    const std::string reports = options_.userReportDirectory;
    const std::string system = root_ + "/system";
    fs::create_directories(options_.cacheDirectory);
    writeFile(options_.cacheDirectory + "/gll.log", "gll");
    writeFile(options_.cacheDirectory + "/userinfo.plist", "userinfo");
    writeFile(options_.userCachesDirectory + "/com.orvane.chronod.plist", "chronod");
    auto daemon = std::make_shared<TPNameValuePair>();
    // This switch allows the user information store to be copied, which is checked below.
    daemon->set("LogCalorimetry", true);
    logger().setDaemonSettings(daemon);

    TPNameValuePair s = fileSettings();
    s.set("LogBufferLevel", 2);
    s.set("LogBufferSize", 4096);
    logger().setSettings(s);
    logger().log("Generic", true, 2, "f", "before rotation\n");
    // Rotating and then waiting gives the dump a finished compressed archive to pick up as well as
    // a current file.
    logger().rotate();
    logger().waitForCompression();
    writeFile(dir_ + "/gl-trace.txt", "trace");
    logger().log("Generic", true, 2, "f", "in the current file\n");

    // The results are read straight after this call, so the test needs the whole dump to be done
    // by the time the post returns.
    center_.post(kTPLogDumpDiagnosticsNotification);

    std::string bufferDump, currentDump, archive;
    for (const auto& name : TPLogListDirectoryNewestFirst(reports)) {
        // Three kinds of log arrive in the report directory. A compressed name is the archive; of
        // the plain ones, the dump of the current file begins with the image header and the dump
        // of the ring buffer does not.
        if (name.size() > 8 && name.substr(name.size() - 8) == ".log.bz2") archive = name;
        else if (TPLogIsArchiveName(name, "loc")) {
            const std::string text = readFile(reports + "/" + name);
            (text.rfind("Binary Images:", 0) == 0 ? currentDump : bufferDump) = text;
        }
    }
    EXPECT_NE(bufferDump.find("STATUS,Generic,Time,"), std::string::npos);
    // The last line went to both destinations, so it must appear in the buffer dump and in the
    // current file's dump.
    EXPECT_NE(bufferDump.find("in the current file\n"), std::string::npos);
    EXPECT_NE(currentDump.find("in the current file\n"), std::string::npos);
    ASSERT_FALSE(archive.empty());
    EXPECT_NE(bunzip(reports + "/" + archive).find("before rotation\n"), std::string::npos);
    EXPECT_EQ(readFile(reports + "/gl-trace.txt"), "trace");
    EXPECT_TRUE(fs::exists(dir_ + "/gl-trace.txt"));  // copied, not moved
    EXPECT_EQ(readFile(reports + "/userinfo.log"), "userinfo");
    // In contrast to the trace file, this one is moved: the original must be gone and its content
    // is found below in the system directory.
    EXPECT_FALSE(fs::exists(options_.cacheDirectory + "/gll.log"));
    int gll = 0, chronod = 0;
    for (const auto& name : TPLogListDirectoryNewestFirst(system)) {
        // The dumped names have something added after the base name, so they are matched by their
        // beginning and counted to rule out a second copy.
        if (name.rfind("gll_", 0) == 0 && readFile(system + "/" + name) == "gll") ++gll;
        if (name.rfind("com.orvane.chronod_", 0) == 0 && name.find(".plist.log") != std::string::npos) ++chronod;
    }
    EXPECT_EQ(gll, 1);
    EXPECT_EQ(chronod, 1);
    // The log file starts again, with a header.
    logger().flush();
    EXPECT_EQ(readFile(logPath()).rfind("Binary Images:\n", 0), 0u);
    EXPECT_EQ(console_.count("could not dump log file"), 0);
}

// "LogNatalimetry" decides whether the stores are copied when it is set at
// all; only without it does "LogCalorimetry" decide.
TEST_F(TPLogFileTest, TheDumpCopiesTheStoresAsTheSwitchesSay) {
    fs::create_directories(options_.cacheDirectory);
    writeFile(options_.cacheDirectory + "/userinfo.plist", "userinfo");
    // An empty optional means that the key is not set at all, which differs from false: "off"
    // overrides the other switch, while absence hands the decision to it.
    const struct {
        const char* name;
        std::optional<bool> natalimetry, calorimetry;
        bool copied;
    } cases[] = {
        {"neither", {}, {}, false},
        {"calorimetry alone", {}, true, true},
        {"natalimetry off wins", false, true, false},
        {"natalimetry on wins", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row keeps a switch set by an earlier row from deciding this one.
        auto daemon = std::make_shared<TPNameValuePair>();
        if (c.natalimetry) daemon->set("LogNatalimetry", *c.natalimetry);
        if (c.calorimetry) daemon->set("LogCalorimetry", *c.calorimetry);
        logger().setDaemonSettings(daemon);
        // The copy from an earlier row is removed first, so a file found afterwards must come from
        // this row's dump. Removing a file that is not there is no error.
        fs::remove(options_.userReportDirectory + "/userinfo.log");
        center_.post(kTPLogDumpDiagnosticsNotification);
        EXPECT_EQ(fs::exists(options_.userReportDirectory + "/userinfo.log"), c.copied);
    }
}

// Archive names carry the local time, as a person reading the directory expects.
TEST(TPLogFileTimestamps, AreInLocalTime) {
    const char* saved = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned. Later the
    // pointer serves only to tell whether the variable was set.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no time-zone database
    // localtime_r need not read TZ again by itself, so the change is applied explicitly.
    tzset();
    // POSIX offsets count westwards, so -5:30 lies east of UTC and time 0 becomes 05:30 on the
    // same day.
    const std::string stamp = TPLogFileTimestamp(0);
    // The environment is restored before the check, so later tests run in the original zone, and a
    // variable that was unset becomes unset again.
    saved ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
    tzset();
    EXPECT_EQ(stamp, "1970-01-01_05-30-00");
}

TEST_F(TPLogFileTest, DumpOnLoadAndUnloadFireOnTheirEdges) {
    // Nothing to dump: every dump says so on the console.
    auto dumps = [&] { return console_.count("WARNING,TPLog,could not dump log file"); };
    TPNameValuePair s;
    // Switching the unload option on must not dump; it fires when the option goes from true to
    // false.
    s.set("LogDumpOnUnload", true);
    logger().setSettings(s);
    EXPECT_EQ(dumps(), 0);
    s.set("LogDumpOnUnload", false);
    logger().setSettings(s);
    EXPECT_EQ(dumps(), 1);
    // The load option fires on the opposite edge, from false to true.
    s.set("LogDumpOnLoad", true);
    logger().setSettings(s);
    EXPECT_EQ(dumps(), 2);
    // Both options are unchanged, so there is no edge and the count stays at 2.
    logger().setSettings(s);
    EXPECT_EQ(dumps(), 2);
}

// --- Many writers ---

TEST_F(TPLogFileTest, ConcurrentWritersWhileRotatingLoseAndDuplicateNothing) {
    TPNameValuePair s = fileSettings();
    // A small limit forces many rotations while the threads are still writing, which is the
    // situation under test.
    s.set("LogFileRotationSize", 16384);
    logger().setSettings(s);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // Each line carries its thread and its index, so it can be identified in whichever
            // file it ends up.
            for (int i = 0; i < kLines; ++i) logger().log("Generic", true, 2, "f", "writer %d line %d\n", t, i);
        });
    // All writers must be done before the wait, or a later rotation could queue another
    // compression after it.
    for (auto& th : threads) th.join();
    logger().waitForCompression();
    logger().flush();

    // The current file and all archives are joined into one text, since a line may be in any of
    // them. Order does not matter because lines are only counted.
    std::string all = readFile(logPath());
    const auto archives = archivesIn(dir_, "loc");
    // Guards against a run that passes without having rotated often enough to test anything.
    EXPECT_GT(archives.size(), 5u);
    for (const auto& name : archives) {
        EXPECT_EQ(name.substr(name.size() - 4), ".bz2") << name;
        all += bunzip(dir_ + "/" + name);
    }
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        int t = -1, i = -1;
        const size_t at = line.find("writer ");
        // Header lines and other text fail the search or the scan and are ignored; only a line
        // with both numbers is counted.
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "writer %d line %d", &t, &i) == 2) ++seen[t][i];
    }
    // A count of 0 is a lost line and a count of 2 a duplicated one, so all 16000 entries must be
    // exactly 1.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << "writer " << t << " line " << i;
}

}  // namespace
