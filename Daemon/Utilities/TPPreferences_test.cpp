/*
 * Tests the preferences store and the settings classes built on it against real files in a private
 * directory. The fixture redirects the domain locations and the machine id before a store is
 * created, so file names are known in advance. Cases write through one object and then look at a
 * second object, at the parsed file or at the captured log, because many refusals show only in the
 * log. The last two tests work as a pair: one forks and runs this same program again with only the
 * other selected, to prove that two processes can share a domain.
 */
#include "Daemon/Utilities/TPPreferences.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "Daemon/Utilities/TPSettings.h"
#include "System/Preferences/TPPreferencesDomain.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPLogCapture.h"

namespace fs = std::filesystem;

namespace {

// The machine id written by SetUp in upper case with hyphens after 8, 12, 16 and 20 digits; it
// must match that id, since hostFile builds the expected names from it.
constexpr const char* kHostUUID = "FEDCBA98-7654-3210-FEDC-BA9876543210";

// Creates the parent directories first, because the user directory does not exist until something
// is written to it.
void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeDictionary(const fs::path& path, const TPDictionaryRef& dict) {
    std::vector<uint8_t> bytes;
    // A failed assertion leaves only this helper, not the test that called it, so the file is then
    // not written.
    ASSERT_TRUE(TPPropertyListCreateData(dict, TPPropertyListFormat::XML, bytes, nullptr));
    writeBytes(path, bytes);
}

// A file that cannot be opened is parsed as zero bytes. The result starts out null, so callers
// assert it before use.
TPDictionaryRef readDictionary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    TPDictionaryRef dict;
    TPPreferencesDomain::parseFileContents(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dict);
    return dict;
}

// Counts changed() calls.
class CountingPreferences : public TPPreferences {
public:
    using TPPreferences::TPPreferences;
    // Counts in place of the base class's action and does not call it.
    void changed() override { ++changes; }
    int changes = 0;
};

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-prefs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::ofstream(root_ / "machine-id") << "fedcba9876543210fedcba9876543210\n";
        location_.userRoot = (root_ / "user").string();
        location_.anyUserRoot = (root_ / "any").string();
        location_.machineIdPath = (root_ / "machine-id").string();
        // Must come before the first store is constructed, because the constructor already opens
        // and synchronizes its domain.
        TPPreferencesDomain::setLocationOverride(&location_);
    }
    void TearDown() override {
        // Clears the override while location_ still exists and before the directory goes away.
        TPPreferencesDomain::setLocationOverride(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Builds the per-host name: domain, a dot, the UUID and the extension.
    fs::path hostFile(const std::string& domain) const {
        return root_ / "user" / (domain + "." + kHostUUID + ".plist");
    }

    fs::path root_;
    TPPreferencesLocation location_;
    TPLogCapture log_;
};

TEST_F(PreferencesTest, LookupsFallBackToDefaults) {
    TPPreferences prefs("com.example.lookup", false, kTPPreferencesCurrentUser);
    prefs.defaults().set("fallback", 5);
    prefs.defaults().set("both", 1);
    ASSERT_TRUE(prefs.set("both", 2));
    int value = 0;
    EXPECT_TRUE(prefs.get("fallback", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(prefs.get("both", value));
    EXPECT_EQ(value, 2);  // the domain first
    EXPECT_EQ(prefs.count("absent"), 0);
    EXPECT_TRUE(prefs.empty("absent"));
    EXPECT_FALSE(prefs.get("absent", value));
    // Only "both" was written to the domain; "fallback" lives in the defaults and is not counted.
    EXPECT_EQ(prefs.size(), 1);  // keys of the domain only

    // Typed values round-trip through the domain and its file.
    ASSERT_TRUE(prefs.set("s", std::string("text")));
    ASSERT_TRUE(prefs.set("d", 2.5));
    // Setters change the domain in memory, so this is needed before the file itself is read below.
    ASSERT_TRUE(prefs.synchronize());
    TPPreferences again("com.example.lookup", true, kTPPreferencesCurrentUser);
    std::string text;
    double real = 0;
    EXPECT_TRUE(again.get("s", text));
    EXPECT_EQ(text, "text");
    EXPECT_TRUE(again.get("d", real));
    EXPECT_EQ(real, 2.5);
    TPDictionaryRef file = readDictionary(hostFile("com.example.lookup"));
    ASSERT_TRUE(file);
    // The three are both, s and d, so the defaults were not written out.
    EXPECT_EQ(file->count(), 3u);
}

TEST_F(PreferencesTest, ReadOnlyStoreRefusesWrites) {
    TPPreferences prefs("com.example.ro", true, kTPPreferencesCurrentUser);
    EXPECT_TRUE(prefs.set("k", 1));  // refused only in the log
    EXPECT_EQ(log_.count("Attempt to set key k for read-only preferences com.example.ro/kTPPreferencesCurrentUser!"),
              1u);
    int value = 0;
    EXPECT_FALSE(prefs.get("k", value));
    EXPECT_EQ(prefs.count("k"), 0);

    // Removals are refused too, so a read-only store never changes the domain.
    TPPreferences writer("com.example.ro", false, kTPPreferencesCurrentUser);
    ASSERT_TRUE(writer.set("kept", 3));
    log_.clear();
    // Index -1 stands for the whole key, not for one element.
    prefs.clear("kept", -1);
    prefs.clear();
    // One message comes from clearing the key and one from clearing the store, which holds just
    // that key.
    EXPECT_EQ(log_.count("Attempt to set key kept for read-only preferences com.example.ro/kTPPreferencesCurrentUser!"),
              2u);
    EXPECT_TRUE(prefs.get("kept", value));
}

TEST_F(PreferencesTest, ClearAllCallsChangedOnlyWhenThereAreKeys) {
    CountingPreferences prefs("com.example.clear", false, kTPPreferencesCurrentUser);
    prefs.clear();
    EXPECT_EQ(prefs.changes, 0);
    prefs.set("a", 1);
    prefs.set("b", 2);
    // The two sets were counted too, so the counter starts again before the call under test.
    prefs.changes = 0;
    prefs.clear();
    EXPECT_EQ(prefs.changes, 1);
    EXPECT_EQ(prefs.size(), 0);
}

TEST_F(PreferencesTest, FileAndSerializationOperationsAreRefused) {
    TPPreferences prefs("com.example.refused", false, kTPPreferencesCurrentUser);
    TPNameValuePair::Data data{'x'};
    const std::string path = (root_ / "out.plist").string();
    // The table lets one loop check that each refused operation returns false and logs exactly
    // once. The lambdas hold references to locals of this test, which outlive the table.
    struct Case {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"serialize", [&] { return prefs.serialize(data); }},
        {"serializeBinary", [&] { return prefs.serializeBinary(data); }},
        {"deserialize", [&] { return prefs.deserialize(data); }},
        {"loadFromFile", [&] { return prefs.loadFromFile(path.c_str()); }},
        {"saveToFile", [&] { return prefs.saveToFile(path.c_str()); }},
        {"saveToBinaryFile", [&] { return prefs.saveToBinaryFile(path.c_str()); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(log_.count("***not supported***"), 1u);
    }
    EXPECT_FALSE(fs::exists(path));
    log_.clear();
    TPPreferences other("com.example.other", false, kTPPreferencesCurrentUser);
    other.set("k", 1);
    prefs.merge(other, true);
    // Constructing and writing the other store logs no such message, so the one counted comes from
    // merge.
    EXPECT_EQ(log_.count("***not supported***"), 1u);
    EXPECT_EQ(prefs.count("k"), 0);
}

TEST_F(PreferencesTest, PrintOfAnEmptyDomainSkipsTheDefaults) {
    TPPreferences prefs("com.example.print", false, kTPPreferencesCurrentUser);
    prefs.defaults().set("fromDefaults", std::string("d"));
    prefs.print();
    EXPECT_EQ(log_.count("\t<empty>\n"), 1u);
    // The default is present but not shown, since print() stops after the empty marker.
    EXPECT_EQ(log_.count("fromDefaults = d\n"), 0u);
    log_.clear();
    prefs.set("k", std::string("v"));
    prefs.print();
    EXPECT_EQ(log_.count("\tk = v\n"), 1u);
    EXPECT_EQ(log_.count("fromDefaults = d\n"), 1u);
}

TEST_F(PreferencesTest, ArrayEditsAreWrittenBackToTheDomain) {
    TPPreferences prefs("com.example.arrays", false, kTPPreferencesCurrentUser);
    prefs.insert("a", 1);
    prefs.insert("a", 2);
    prefs.insert("a", 3);
    // The first insert meets no key and the later ones lengthen what is there, giving [1, 2, 3].
    EXPECT_EQ(prefs.count("a"), 3);
    prefs.clear("a", 1);
    int value = 0;
    ASSERT_EQ(prefs.count("a"), 2);
    // Removing index 1 left [1, 3], so the old third element has moved down to index 1.
    EXPECT_TRUE(prefs.get("a", value, 1));
    EXPECT_EQ(value, 3);
    log_.clear();
    prefs.clear("a", 5);
    // The array edit declines an index of 5, and the base class writes this message without
    // changing anything.
    EXPECT_EQ(log_.count("key a does not have element 5 in array of size 2"), 1u);
    // Appending to an array of the defaults leaves the defaults alone.
    auto list = TPArray::create({TPNumber::createInt32(9)});
    prefs.defaults().set("list", TPObjectRef(list));
    prefs.insert("list", 10);
    // The domain now holds [9, 10] and hides the default, while the default's own array keeps its
    // single element.
    EXPECT_EQ(prefs.count("list"), 2);
    EXPECT_EQ(list->count(), 1u);
}

TEST_F(PreferencesTest, HostFileOnlyForTheDaemonsDomain) {
    TPPreferences plain("com.example.plain", false, kTPPreferencesCurrentUser);
    EXPECT_TRUE(plain.hostPrefsPath().empty());
    EXPECT_TRUE(plain.hostPrefs().empty());

    auto dict = TPDictionary::create();
    dict->set("LogCalorimetry", TPBoolean::trueValue());
    // Written before the daemon store is constructed, because the host store is filled only then.
    writeDictionary(hostFile(kTPDaemonPreferencesDomain), dict);
    TPPreferences daemon(kTPDaemonPreferencesDomain, true, kTPPreferencesCurrentUser);
    EXPECT_EQ(daemon.hostPrefsPath(), hostFile(kTPDaemonPreferencesDomain).string());
    bool flag = false;
    EXPECT_TRUE(daemon.hostPrefs().get("LogCalorimetry", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(log_.contains("unable to get UUID "));

    location_.machineIdPath = (root_ / "no-such-id").string();
    // Sets the override again after changing the location, before the next store is constructed.
    TPPreferencesDomain::setLocationOverride(&location_);
    TPPreferences noHost(kTPDaemonPreferencesDomain, true, kTPPreferencesCurrentUser);
    EXPECT_TRUE(log_.contains("unable to get UUID "));
    // The lookup of the id fails, yet a path is still made with a placeholder in the UUID's place.
    EXPECT_NE(noHost.hostPrefsPath().find(kTPPreferencesUnknownHostUUID), std::string::npos);
}

TEST_F(PreferencesTest, RefusedDomainOrUserTouchesNoFile) {
    TPPreferences escape("sub/escape", false, kTPPreferencesCurrentUser);
    EXPECT_TRUE(log_.contains("refusing preferences domain sub/escape: domain name contains '/'"));
    escape.defaults().set("d", 1);
    escape.set("k", 1);
    int value = 0;
    EXPECT_FALSE(escape.get("k", value));
    // The defaults need no domain, so they answer even though the set of k above was dropped.
    EXPECT_TRUE(escape.get("d", value));
    EXPECT_FALSE(escape.synchronize());
    TPPreferences stranger("com.example.x", false, "root");
    EXPECT_TRUE(log_.contains("unknown preferences user root"));
    // Not even the user directory was made, so neither refusal got as far as touching the disk.
    EXPECT_FALSE(fs::exists(root_ / "user"));
    EXPECT_FALSE(fs::exists(root_ / "user" / "sub"));
}

TEST_F(PreferencesTest, SettingsWriteThrough) {
    TPSettings settings("com.example.settings", false);
    ASSERT_TRUE(settings.set("n", 42));
    // On disk as soon as the setter returns.
    TPDictionaryRef file = readDictionary(hostFile("com.example.settings"));
    ASSERT_TRUE(file);
    // Read from the file itself, because a second object in this process could be answered from
    // the shared domain without any write to disk.
    EXPECT_EQ(TPCast<TPNumber>(file->get("n"))->int64Value(), 42);
    TPSettings later("com.example.settings", true);
    int value = 0;
    EXPECT_TRUE(later.get("n", value));
    EXPECT_EQ(value, 42);
    settings.clear("n", -1);
    // Removal is synchronized as well, so the key is already gone from the file.
    EXPECT_FALSE(readDictionary(hostFile("com.example.settings"))->contains("n"));
}

TEST_F(PreferencesTest, ReadOnlySettingsStillSynchronize) {
    TPSettings settings("com.example.rosettings", true);
    auto dict = TPDictionary::create();
    dict->set("external", TPNumber::createInt32(8));
    // Written after the settings object has synchronized in its constructor, so the value can only
    // arrive through a later synchronize.
    writeDictionary(hostFile("com.example.rosettings"), dict);
    settings.set("k", 1);
    EXPECT_TRUE(log_.contains(
        "Attempt to set key k for read-only preferences com.example.rosettings/kTPPreferencesCurrentUser!"));
    int value = 0;
    EXPECT_TRUE(settings.get("external", value));  // picked up by the synchronize after the refusal
    EXPECT_EQ(value, 8);
    EXPECT_FALSE(settings.get("k", value));
}

// Drops the test's own references between two lookups. If nothing else owned the object, the
// second lookup would have to make a new one.
TEST_F(PreferencesTest, DaemonSettingsAreOneObjectThatIsNeverDestroyed) {
    std::weak_ptr<TPDaemonSettings> weak;
    TPDaemonSettings* raw;
    {
        auto a = TPDaemonSettings::instance();
        auto b = TPDaemonSettings::instance();
        ASSERT_TRUE(a);
        EXPECT_EQ(a.get(), b.get());
        raw = a.get();
        weak = a;
    }
    auto c = TPDaemonSettings::instance();
    EXPECT_EQ(c.get(), raw);
    // Tested while c is alive: had c been a new object, the weak pointer to the old one would have
    // expired.
    EXPECT_FALSE(weak.expired());
    bool flag = false;
    EXPECT_FALSE(c->get("LogCalorimetry-absent", flag));
    EXPECT_EQ(c->domainName(), kTPDaemonPreferencesDomain);
}

// Run alone in a child process by the test below.
TEST(PreferencesChild, SettingsWriter) {
    const char* root = std::getenv("TP_PREFS_CHILD_ROOT");
    // Without the variable the test skips, so an ordinary run of the whole program does not write
    // here.
    if (!root) GTEST_SKIP() << "only run as a child process";
    TPPreferencesLocation location;
    location.userRoot = std::string(root) + "/user";
    location.anyUserRoot = std::string(root) + "/any";
    location.machineIdPath = std::string(root) + "/machine-id";
    TPPreferencesDomain::setLocationOverride(&location);
    TPSettings settings("com.example.twoprocesses", false);
    // No explicit synchronize is needed, because a settings object writes to the file before the
    // setter returns.
    ASSERT_TRUE(settings.set("fromChild", 1234));
}

TEST_F(PreferencesTest, TwoProcessesShareADomain) {
    TPPreferences parent("com.example.twoprocesses", false, kTPPreferencesCurrentUser);
    parent.set("fromParent", 1);
    // Puts the parent's key in the file first, so the child has something to preserve.
    ASSERT_TRUE(parent.synchronize());
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the parent's environment is not changed.
        setenv("TP_PREFS_CHILD_ROOT", root_.c_str(), 1);
        // Hides the child's standard output so that its test report does not mix with the
        // parent's; standard error stays visible.
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
        // Starting the program afresh, and not just forking, gives the child its own domain
        // objects instead of copies of the parent's memory.
        execl("/proc/self/exe", "child", "--gtest_filter=PreferencesChild.SettingsWriter", nullptr);
        // Reached only when execl fails. _exit leaves without running exit handlers or TearDown,
        // which would delete the directory the parent still uses.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int value = 0;
    // The child's value is already in the file, but the parent keeps its earlier view until it
    // synchronizes.
    EXPECT_FALSE(parent.get("fromChild", value));
    ASSERT_TRUE(parent.synchronize());
    EXPECT_TRUE(parent.get("fromChild", value));
    EXPECT_EQ(value, 1234);
    EXPECT_TRUE(parent.get("fromParent", value));  // the child's write kept ours
}

}  // namespace
