// Interoperability with the system's property-list converter: what we write
// converts cleanly to the other format, and what it writes loads here with
// equal values. Runs the real tool; skipped only where it is not installed.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPOpenDescriptors.h"

extern char** environ;

namespace {

constexpr const char* kTool = "/usr/bin/plistutil";

// Fails a test that leaves a file descriptor open, and gives each test a
// private directory for its files.
class TPPropertyListFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kTool, X_OK) != 0) GTEST_SKIP() << kTool << " is not installed";
        char pattern[] = "/tmp/tp-plist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fdsBefore_ = TPTestOpenDescriptorCount();
    }
    void TearDown() override {
        if (dir_.empty()) return;
        EXPECT_EQ(TPTestOpenDescriptorCount(), fdsBefore_) << "a file descriptor leaked";
        if (DIR* dir = opendir(dir_.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') unlink((dir_ + "/" + entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(dir_.c_str());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static void writeFile(const std::string& file, const std::vector<uint8_t>& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the converter without a shell; true when it exits with 0.
    static bool convert(const std::string& in, const std::string& out, const char* format) {
        std::vector<std::string> args = {kTool, "-i", in, "-o", out, "-f", format};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int rc = posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string dir_;
    int fdsBefore_ = 0;
};

// Everything both formats and the tool carry. Dates are whole seconds: the
// tool keeps no fractional seconds in XML.
TPDictionaryRef interopValue() {
    auto dict = TPDictionary::create();
    dict->set("bool", TPBoolean::create(true));
    dict->set("no", TPBoolean::create(false));
    dict->set("small", TPNumber::createInt16(7));
    dict->set("int32", TPNumber::createInt32(-123456));
    dict->set("int64", TPNumber::createInt64(int64_t{1} << 50));
    dict->set("min", TPNumber::createInt64(std::numeric_limits<int64_t>::min()));
    dict->set("umax", TPNumber::createUInt64(std::numeric_limits<uint64_t>::max()));
    dict->set("real", TPNumber::createDouble(52.520008));
    dict->set("third", TPNumber::createDouble(1.0 / 3));
    dict->set("float", TPNumber::createFloat(1.5f));
    dict->set("inf", TPNumber::createDouble(-std::numeric_limits<double>::infinity()));
    dict->set("date", TPDate::create(735984000.0));
    dict->set("before", TPDate::create(-978307200.0));
    std::vector<uint8_t> bytes(140);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    dict->set("data", TPData::create(bytes));
    dict->set("empty", TPData::create(nullptr, 0));
    dict->set("text", TPStr("a & b < c > d \xC3\xBC \xE6\x97\xA5 \xF0\x9F\x98\x80"));
    dict->set("uid", TPArchiveUID::create(12));
    auto array = TPArray::create();
    for (int i = 0; i < 300; ++i) {
        auto item = TPDictionary::create();
        item->set("i", TPNumber::createInt64(i));
        item->set("name", TPStr("item " + std::to_string(i % 10)));
        array->append(item);
    }
    dict->set("items", array);
    dict->set("nested", TPArray::create({TPArray::create(), TPDictionary::create()}));
    return dict;
}

// The tool reads archive UIDs in XML as ordinary dictionaries, so compare
// through our own binary reading, which has UIDs in both.
TEST_F(TPPropertyListFiles, OurFilesConvertToTheOtherFormatAndBack) {
    auto value = interopValue();
    for (auto format : {TPPropertyListFormat::Binary, TPPropertyListFormat::XML}) {
        const bool binary = format == TPPropertyListFormat::Binary;
        SCOPED_TRACE(binary ? "binary" : "XML");
        std::vector<uint8_t> ours;
        std::string error;
        ASSERT_TRUE(TPPropertyListCreateData(value, format, ours, &error)) << error;
        writeFile(path("ours"), ours);
        ASSERT_TRUE(convert(path("ours"), path("theirs"), binary ? "xml" : "bin"));
        auto theirs = readFile(path("theirs"));
        TPPropertyListFormat detected;
        auto back = TPPropertyListCreateWithData(theirs.data(), theirs.size(), &detected, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(detected, binary ? TPPropertyListFormat::XML : TPPropertyListFormat::Binary);
        if (binary) {
            // The tool wrote XML, in which we read UIDs back as UIDs.
            EXPECT_TRUE(value->isEqual(*back)) << back->description();
        } else {
            // The tool kept the XML UID as a one-key dictionary.
            auto dict = TPCast<TPDictionary>(back);
            ASSERT_TRUE(dict);
            auto uid = dict->getAs<TPDictionary>("uid");
            ASSERT_TRUE(uid);
            EXPECT_EQ(uid->getAs<TPNumber>("CF$UID")->int64Value(), 12);
            dict->set("uid", TPArchiveUID::create(12));
            EXPECT_TRUE(value->isEqual(*dict)) << back->description();
        }
        // And the tool converts its own output back to what it read from us.
        ASSERT_TRUE(convert(path("theirs"), path("again"), binary ? "bin" : "xml"));
        auto again = readFile(path("again"));
        auto twice = TPPropertyListCreateWithData(again.data(), again.size(), nullptr, &error);
        ASSERT_TRUE(twice) << error;
        // The tool reads the XML UID as a dictionary; compare in that spelling.
        auto spelled = [](const TPObjectRef& v) {
            auto copy = TPCast<TPDictionary>(v)->mutableCopy();
            auto uid = TPDictionary::create();
            uid->set("CF$UID", TPNumber::createInt64(12));
            copy->set("uid", uid);
            return copy;
        };
        EXPECT_TRUE(spelled(back)->isEqual(*spelled(twice)));
    }
}

TEST_F(TPPropertyListFiles, TheToolsFilesLoad) {
    // Written by hand in the form the tool documents, then converted by it.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>name</key>\n\t<string>caf\xC3\xA9 \xF0\x9F\x98\x80</string>\n"
        "\t<key>count</key>\n\t<integer>-5</integer>\n"
        "\t<key>big</key>\n\t<integer>18446744073709551615</integer>\n"
        "\t<key>ratio</key>\n\t<real>0.1</real>\n"
        "\t<key>nan</key>\n\t<real>nan</real>\n"
        "\t<key>when</key>\n\t<date>2020-02-29T12:34:56Z</date>\n"
        "\t<key>blob</key>\n\t<data>AAECAwQF</data>\n"
        "\t<key>list</key>\n\t<array><true/><false/><array/></array>\n"
        "</dict>\n</plist>\n";
    writeFile(path("hand.xml"), {xml.begin(), xml.end()});
    ASSERT_TRUE(convert(path("hand.xml"), path("tool.bin"), "bin"));
    ASSERT_TRUE(convert(path("tool.bin"), path("tool.xml"), "xml"));
    std::string error;
    auto expected = TPPropertyListCreateWithData(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), nullptr, &error);
    ASSERT_TRUE(expected) << error;
    for (const char* name : {"tool.bin", "tool.xml"}) {
        SCOPED_TRACE(name);
        auto bytes = readFile(path(name));
        auto value = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
        ASSERT_TRUE(value) << error;
        EXPECT_TRUE(expected->isEqual(*value)) << value->description();
        auto dict = TPCast<TPDictionary>(value);
        ASSERT_TRUE(dict);
        EXPECT_EQ(dict->getAs<TPDate>("when")->absoluteTime(), 604672496.0);
        EXPECT_EQ(dict->getAs<TPNumber>("big")->uint64Value(), std::numeric_limits<uint64_t>::max());
    }
}

}  // namespace
