/*
 * Checks preferences domains against real files: which names and paths they get, when changes
 * reach the disk, how changes from elsewhere are merged, and what happens with unreadable files
 * and symbolic links. The fixture gives each of its tests a fresh temporary directory and points
 * the location override at it before a domain is asked for. Tests compare two views, the domain's
 * cache through copyValue() and the bytes on disk through readText() or parseFile(). The last
 * tests need other processes, so they start this same binary again with a filter that runs only
 * the Writer test, which takes its orders from environment variables.
 */
#include "System/Preferences/TPPreferencesDomain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPOpenDescriptors.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef\n";
// The 32 digits of kMachineId in upper case, grouped 8-4-4-4-12, without the newline.
constexpr const char* kHostUUID = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Overwrites the file in place and takes no lock, as a foreign program might. It does not create
// the parent directory and reports no failure, so root_/user must exist before a domain file is
// written this way.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file gives the same empty string as an empty one.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A parse error is recorded as a test failure but does not stop the caller, which may then get a
// null dictionary.
TPDictionaryRef parseFile(const fs::path& path) {
    std::string bytes = readText(path);
    TPDictionaryRef dict;
    std::string error;
    if (!TPPreferencesDomain::parseFileContents(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dict,
                                                &error))
        ADD_FAILURE() << error;
    return dict;
}

class PreferencesDomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-prefs-domain-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        writeText(root_ / "machine-id", kMachineId);
        location_.userRoot = (root_ / "user").string();
        location_.anyUserRoot = (root_ / "any").string();
        location_.machineIdPath = (root_ / "machine-id").string();
        // Must come before the first get(), since a domain object keeps the file it was made with.
        TPPreferencesDomain::setLocationOverride(&location_);
    }
    void TearDown() override {
        TPPreferencesDomain::setLocationOverride(nullptr);
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown().
        fs::remove_all(root_, ec);
    }

    // The host defaults to Current, so most files here carry the host UUID in their names. A
    // failure is only an EXPECT, because a fatal assertion cannot be used in a function that
    // returns a value.
    std::shared_ptr<TPPreferencesDomain> domain(const char* name, TPPreferencesHost host = TPPreferencesHost::Current) {
        std::string error;
        auto d = TPPreferencesDomain::get(name, TPPreferencesUser::Current, host, &error);
        EXPECT_TRUE(d) << error;
        return d;
    }

    fs::path root_;
    TPPreferencesLocation location_;
};

TEST_F(PreferencesDomainTest, RefusesNamesThatWouldChooseAPath) {
    // "a..b" shows that two dots are refused even without a slash. The NUL case needs its explicit
    // length of 5, or the string would end at "nul", a harmless name; 201 letters is one more than
    // the limit of 200.
    const std::string refused[] = {"",        "a/b",        "/etc/passwd", "..",     "a..b",
                                   ".hidden", "a\nb",       "tab\tname",   "del\x7f", std::string("nul\0x", 5),
                                   "\xff\xfe", std::string(201, 'a')};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(TPPreferencesDomain::isValidDomainName(name, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(TPPreferencesDomain::get(name, TPPreferencesUser::Current, TPPreferencesHost::Any), nullptr);
    }
    for (const char* name : {"com.orvane.terraposd", "a", "x-y_z.1", "name with space"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(TPPreferencesDomain::isValidDomainName(name));
    }
    // Nothing was created by the refused names.
    EXPECT_FALSE(fs::exists(root_ / "user"));
}

TEST_F(PreferencesDomainTest, FilesPerHostAndUser) {
    auto host = domain("com.example.a");
    auto any = domain("com.example.a", TPPreferencesHost::Any);
    auto other = TPPreferencesDomain::get("com.example.a", TPPreferencesUser::Any, TPPreferencesHost::Any);
    ASSERT_TRUE(host && any && other);
    // Only the file bound to this host has the UUID between the name and ".plist"; the user picks
    // the directory.
    EXPECT_EQ(host->filePath(), (root_ / "user" / (std::string("com.example.a.") + kHostUUID + ".plist")).string());
    EXPECT_EQ(any->filePath(), (root_ / "user" / "com.example.a.plist").string());
    EXPECT_EQ(other->filePath(), (root_ / "any" / "com.example.a.plist").string());
    // One object per file in a process.
    EXPECT_EQ(domain("com.example.a").get(), host.get());
    EXPECT_NE(any.get(), host.get());
}

TEST_F(PreferencesDomainTest, HostUUIDFromMachineId) {
    std::string uuid;
    ASSERT_TRUE(TPPreferencesDomain::readHostUUID(location_.machineIdPath, uuid));
    EXPECT_EQ(uuid, kHostUUID);
    // In order: no digits, too few, 32 characters ending in the non-hexadecimal "g", and 33
    // digits.
    const char* bad[] = {"", "0123", "0123456789abcdef0123456789abcdeg\n", "0123456789abcdef0123456789abcdef0\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        writeText(root_ / "bad-id", text);
        std::string error;
        EXPECT_FALSE(TPPreferencesDomain::readHostUUID((root_ / "bad-id").string(), uuid, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(TPPreferencesDomain::readHostUUID((root_ / "missing").string(), uuid));

    // Without a machine id the current host's file uses the nil UUID.
    location_.machineIdPath = (root_ / "missing").string();
    // Installing the location again puts the changed path in force for the next get().
    TPPreferencesDomain::setLocationOverride(&location_);
    auto d = domain("com.example.nohost");
    ASSERT_TRUE(d);
    EXPECT_NE(d->filePath().find(kTPPreferencesUnknownHostUUID), std::string::npos);
}

TEST_F(PreferencesDomainTest, WritesReachTheFileOnSynchronize) {
    auto d = domain("com.example.write");
    ASSERT_TRUE(d->setValue("n", TPNumber::createInt32(7)));
    ASSERT_TRUE(d->setValue("s", TPStr("text")));
    EXPECT_EQ(TPCast<TPNumber>(d->copyValue("n"))->int64Value(), 7);  // seen at once in-process
    EXPECT_FALSE(fs::exists(d->filePath()));                         // not yet written
    std::string error;
    ASSERT_TRUE(d->synchronize(&error)) << error;

    struct stat st;
    ASSERT_EQ(::stat(d->filePath().c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode; what remains must give access to the owner
    // alone, for the file and for its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_ / "user").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Read from disk, because the cache would show both values even if the write had lost them.
    TPDictionaryRef file = parseFile(d->filePath());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->count(), 2u);
    EXPECT_EQ(file->getAs<TPString>("s")->str(), "text");

    // A removal is a pending change too: the key vanishes from the cache at once and from the file
    // at the next synchronize().
    d->removeKeys({"n"});
    EXPECT_EQ(d->copyValue("n"), nullptr);
    EXPECT_EQ(d->copyKeyList(), std::vector<std::string>{"s"});
    ASSERT_TRUE(d->synchronize());
    EXPECT_FALSE(parseFile(d->filePath())->contains("n"));
    // No temporary files stay behind.
    size_t files = 0;
    // Adds one for each name that starts with a dot. The domain file and its ".lock" do not, so
    // they are not counted.
    for (auto& entry : fs::directory_iterator(root_ / "user")) files += entry.path().filename().string()[0] == '.';
    EXPECT_EQ(files, 0u);
}

TEST_F(PreferencesDomainTest, ValuesAreCopiedInAndOut) {
    auto d = domain("com.example.copy");
    TPArrayRef array = TPArray::create({TPNumber::createInt32(1)});
    ASSERT_TRUE(d->setValue("a", array));
    array->append(TPNumber::createInt32(2));  // the caller's array is not the domain's
    auto read = TPCast<TPArray>(d->copyValue("a"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->count(), 1u);
    read->removeAll();  // nor is the one handed out
    EXPECT_EQ(TPCast<TPArray>(d->copyValue("a"))->count(), 1u);

    // Only property-list values can be kept.
    EXPECT_FALSE(d->setValue("u", TPUUID::create()));
    // The array itself is allowed but its null element is not, so the check has to look inside
    // containers.
    EXPECT_FALSE(d->setValue("nested", TPArray::create({TPNull::null()})));
    EXPECT_EQ(d->copyValue("u"), nullptr);
}

TEST_F(PreferencesDomainTest, SynchronizeMergesChangesMadeElsewhere) {
    auto d = domain("com.example.merge");
    ASSERT_TRUE(d->setValue("mine", TPStr("parent")));
    // Another writer changes the file meanwhile (a different key).
    fs::create_directories(root_ / "user");
    auto outside = TPDictionary::create();
    outside->set("theirs", TPStr("other"));
    outside->set("mine", TPStr("stale"));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(TPPropertyListCreateData(outside, TPPropertyListFormat::Binary, bytes, nullptr));
    writeText(d->filePath(), std::string(bytes.begin(), bytes.end()));

    // The pending "mine" = "parent" is applied on top of the file's "theirs" = "other" and "mine"
    // = "stale", so only the stale value is replaced.
    ASSERT_TRUE(d->synchronize());
    EXPECT_EQ(TPCast<TPString>(d->copyValue("theirs"))->str(), "other");
    EXPECT_EQ(TPCast<TPString>(d->copyValue("mine"))->str(), "parent");  // our pending change wins
    TPDictionaryRef file = parseFile(d->filePath());
    EXPECT_EQ(file->getAs<TPString>("mine")->str(), "parent");
    EXPECT_EQ(file->getAs<TPString>("theirs")->str(), "other");
}

TEST_F(PreferencesDomainTest, UnreadableFiles) {
    auto d = domain("com.example.bad");
    fs::create_directories(root_ / "user");
    writeText(d->filePath(), "not a property list");
    std::string error;
    EXPECT_FALSE(d->synchronize(&error));  // nothing to write: reported, file kept
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readText(d->filePath()), "not a property list");

    // A write moves the unreadable file aside instead of being blocked by it.
    ASSERT_TRUE(d->setValue("k", TPBoolean::trueValue()));
    ASSERT_TRUE(d->synchronize(&error)) << error;
    EXPECT_EQ(readText(d->filePath() + ".corrupt"), "not a property list");
    EXPECT_TRUE(parseFile(d->filePath())->contains("k"));

    // An empty file holds nothing; a non-dictionary top level is refused.
    writeText(d->filePath(), "");
    EXPECT_TRUE(d->synchronize());
    // "k" was already written and is no longer pending, so emptying the file empties the cache as
    // well.
    EXPECT_TRUE(d->copyKeyList().empty());
    std::vector<uint8_t> bytes;
    // A well-formed property list, refused only because its top level is an array.
    ASSERT_TRUE(TPPropertyListCreateData(TPArray::create(), TPPropertyListFormat::XML, bytes, nullptr));
    TPDictionaryRef out;
    EXPECT_FALSE(TPPreferencesDomain::parseFileContents(bytes.data(), bytes.size(), out));
}

TEST_F(PreferencesDomainTest, PlantedSymlinkIsNeverFollowed) {
    auto d = domain("com.example.link");
    fs::create_directories(root_ / "user");
    writeText(root_ / "victim", "precious");
    fs::create_symlink(root_ / "victim", d->filePath());
    // The pending change matters: without it synchronize() would have nothing to write through the
    // link.
    ASSERT_TRUE(d->setValue("k", TPStr("v")));
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(readText(root_ / "victim"), "precious");
    // The lock file is not followed either.
    fs::remove(d->filePath());
    // The first attempt may have left a real lock file, and create_symlink() throws when the name
    // is taken. Removing the domain file's link as well leaves the lock link as the only obstacle.
    fs::remove(d->filePath() + ".lock");
    fs::create_symlink(root_ / "victim", d->filePath() + ".lock");
    // "k" is still pending after the failed attempt, so this call has something to write again.
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(readText(root_ / "victim"), "precious");
}

TEST_F(PreferencesDomainTest, ReadingCreatesNothingAndLeaksNoDescriptors) {
    auto d = domain("com.example.fds");
    // With nothing pending, an absent file reads as an empty dictionary, and neither the directory
    // nor a lock file is made.
    EXPECT_TRUE(d->synchronize());
    EXPECT_FALSE(fs::exists(root_ / "user"));
    int before = TPTestOpenDescriptorCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(d->setValue("i", TPNumber::createInt32(i)));
        // The first call writes and the second has nothing pending, so both paths run 20 times
        // against the descriptor count.
        ASSERT_TRUE(d->synchronize());
        ASSERT_TRUE(d->synchronize());
    }
    fs::create_symlink(root_ / "nowhere", d->filePath() + ".x");
    writeText(d->filePath(), "junk");
    // Takes the failing path, so that descriptors left open on an error would show in the count
    // below.
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(TPTestOpenDescriptorCount(), before);
}

// Child processes started by the tests below run this test alone, with their
// orders in the environment.
TEST(PreferencesDomainChild, Writer) {
    const char* root = std::getenv("TP_PREFS_CHILD_ROOT");
    // An ordinary run of the whole suite has no root set and skips this test.
    if (!root) GTEST_SKIP() << "only run as a child process";
    TPPreferencesLocation location;
    location.userRoot = std::string(root) + "/user";
    location.anyUserRoot = std::string(root) + "/any";
    location.machineIdPath = std::string(root) + "/machine-id";
    // The parent's override does not survive exec, so the child installs the same paths again and
    // arrives at the same file.
    TPPreferencesDomain::setLocationOverride(&location);
    auto d = TPPreferencesDomain::get(std::getenv("TP_PREFS_CHILD_DOMAIN"), TPPreferencesUser::Current,
                                      TPPreferencesHost::Current);
    ASSERT_TRUE(d);
    std::string prefix = std::getenv("TP_PREFS_CHILD_PREFIX");
    int count = std::atoi(std::getenv("TP_PREFS_CHILD_COUNT"));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(d->setValue(prefix + std::to_string(i), TPNumber::createInt32(i)));
        // Synchronizing after each key, not once at the end, makes every key a separate read,
        // merge and replace that can overlap with other writers.
        ASSERT_TRUE(d->synchronize());
    }
}

// Starts a child that writes `count` keys, prefix + "0" onwards, and returns without waiting; the
// caller reaps it with waitSucceeded(). The exec gives the child a fresh process with no domain
// objects or cached values from the parent.
pid_t startWriter(const fs::path& root, const char* domainName, const std::string& prefix, int count) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TP_PREFS_CHILD_ROOT", root.c_str(), 1);
        setenv("TP_PREFS_CHILD_DOMAIN", domainName, 1);
        setenv("TP_PREFS_CHILD_PREFIX", prefix.c_str(), 1);
        setenv("TP_PREFS_CHILD_COUNT", std::to_string(count).c_str(), 1);
        // Keeps the child's test report out of the parent's output; stderr stays connected.
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
        execl("/proc/self/exe", "child", "--gtest_filter=PreferencesDomainChild.Writer", nullptr);
        // Reached only when exec fails. _exit() skips the exit handlers and buffers copied from
        // the parent, and 127 makes waitSucceeded() return false.
        _exit(127);
    }
    return pid;
}

// A failed assertion in the child ends in a non-zero exit status, so it arrives here as false, as
// does death by a signal.
bool waitSucceeded(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PreferencesDomainTest, AnotherProcessesWriteIsSeenAfterSynchronize) {
    auto d = domain("com.example.shared");
    ASSERT_TRUE(d->synchronize());
    // With prefix "child" and a count of 1, the child writes the single key "child0" with value 0.
    ASSERT_TRUE(waitSucceeded(startWriter(root_, "com.example.shared", "child", 1)));
    EXPECT_EQ(d->copyValue("child0"), nullptr);  // not before synchronize
    ASSERT_TRUE(d->synchronize());
    auto value = TPCast<TPNumber>(d->copyValue("child0"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->int64Value(), 0);
}

TEST_F(PreferencesDomainTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 4, kKeys = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w)
        children.push_back(startWriter(root_, "com.example.race", "w" + std::to_string(w) + "-", kKeys));
    // Waiting starts only after all four children were launched, so that they can run at the same
    // time.
    for (pid_t pid : children) EXPECT_TRUE(waitSucceeded(pid));
    auto d = domain("com.example.race");
    ASSERT_TRUE(d->synchronize());
    // The prefixes "w0-" to "w3-" keep the keys distinct, so 4 * 25 = 100 must remain; a writer
    // that replaced the file from an outdated copy would leave fewer.
    EXPECT_EQ(d->copyKeyList().size(), static_cast<size_t>(kWriters * kKeys));
}

}  // namespace
