/*
 * Checks zone lookup against a small zoneinfo directory made for each test, with TZDIR pointing at
 * it, so the results do not depend on the machine. SetUp saves the old TZDIR and TearDown puts it
 * back before deleting the directory. One last test outside the fixture uses the system's own zone
 * files and skips itself when they are absent.
 */
#include "System/Time/TPTimeZone.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Points $TZDIR at a private directory holding a few zone files.
class TPTimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tp-tz-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // mkdtemp replaces the X's in `pattern` itself, so the name is copied only after the call.
        dir_ = pattern;
        const char* saved = getenv("TZDIR");
        // Kept apart from the saved text so that TearDown can tell an unset variable from one set
        // to an empty string.
        hadTZDIR_ = saved != nullptr;
        // Copied because setenv may invalidate the pointer getenv returned.
        if (saved) savedTZDIR_ = saved;
        setenv("TZDIR", dir_.c_str(), 1);
        std::filesystem::create_directories(dir_ + "/Europe");
        write("Europe/Paris", "TZif2...");
        write("Etc/GMT+5", "TZif2...");
        write("NotAZone", "hello");
        // The relative target resolves from the link's own directory, so the alias stays inside
        // the test directory.
        std::filesystem::create_symlink("Europe/Paris", dir_ + "/Alias");
    }
    void TearDown() override {
        if (hadTZDIR_) setenv("TZDIR", savedTZDIR_.c_str(), 1);
        else unsetenv("TZDIR");
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
        std::ofstream(dir_ + "/" + name) << content;
    }
    std::string dir_;
    bool hadTZDIR_ = false;
    std::string savedTZDIR_;
};

TEST_F(TPTimeZoneTest, KnownNamesOnly) {
    struct Row {
        const char* name;
        bool known;
    };
    const Row rows[] = {
        {"Europe/Paris", true}, {"Etc/GMT+5", true}, {"Alias", true},
        {"Europe", false},            // a directory
        {"NotAZone", false},          // no TZif magic
        {"Europe/Berlin", false},     // absent
        {"", false}, {"/Europe/Paris", false}, {"Europe/Paris/", false}, {"Europe//Paris", false},
        {"../Europe/Paris", false}, {"Europe/../Europe/Paris", false}, {"./Europe/Paris", false},
        {"Europe/Pa ris", false}, {"Europe/Paris\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto zone = TPTimeZone::timeZoneWithName(row.name);
        EXPECT_EQ(zone != nullptr, row.known);
        if (zone) {
            EXPECT_EQ(zone->name(), row.name);
            EXPECT_EQ(zone->description(), row.name);
        }
    }
    // The explicit length 14 keeps the NUL and the x in the view; a plain C string would end after
    // the 12 characters of a known zone.
    EXPECT_FALSE(TPTimeZone::timeZoneWithName(std::string_view("Europe/Paris\0x", 14)));
    // 300 characters exceed the limit of 255, though each one is allowed.
    EXPECT_FALSE(TPTimeZone::timeZoneWithName(std::string(300, 'a')));
}

TEST_F(TPTimeZoneTest, EqualByName) {
    auto a = TPTimeZone::timeZoneWithName("Europe/Paris"), b = TPTimeZone::timeZoneWithName("Europe/Paris"),
         c = TPTimeZone::timeZoneWithName("Alias");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(*c));
}

TEST(TPTimeZoneSystem, SystemZoneinfoWhenPresent) {
    // With TZDIR set, lookups would go to another directory than the one tested here.
    if (getenv("TZDIR") || !std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris"))
        GTEST_SKIP() << "no system zoneinfo";
    EXPECT_TRUE(TPTimeZone::timeZoneWithName("Europe/Paris"));
    EXPECT_TRUE(TPTimeZone::timeZoneWithName("America/New_York"));
    EXPECT_FALSE(TPTimeZone::timeZoneWithName("Mars/Olympus_Mons"));
}

}  // namespace
