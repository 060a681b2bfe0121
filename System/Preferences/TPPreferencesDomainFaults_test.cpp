// A preferences domain's synchronize() under the file-fault loop: the domain
// file holds the old or the new dictionary after every injected fault, and
// a failed write keeps the change pending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "System/Preferences/TPPreferencesDomain.h"
#include "System/Value/TPValue.h"
#include "Testing/TPFileFaults.h"

namespace {
namespace fs = std::filesystem;

TEST(PreferencesDomainFaults, SynchronizeKeepsOldOrNewUnderEveryFault) {
    char pattern[] = "/tmp/tp-prefs-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    TPPreferencesLocation location;
    location.userRoot = (root / "user").string();
    location.anyUserRoot = (root / "any").string();
    location.machineIdPath = (root / "machine-id").string();
    TPPreferencesDomain::setLocationOverride(&location);

    std::shared_ptr<TPPreferencesDomain> domain =
        TPPreferencesDomain::get("com.example.faults", TPPreferencesUser::Current, TPPreferencesHost::Any);
    ASSERT_TRUE(domain);
    ASSERT_TRUE(domain->setValue("kept", TPString::create("old value")));
    ASSERT_TRUE(domain->synchronize());
    const std::string path = domain->filePath();
    const auto oldBytes = TPReadWholeFile(path);
    ASSERT_TRUE(oldBytes);
    domain.reset();

    TPFileFaultWriter writer;
    writer.directory = location.userRoot;
    writer.target = path;
    // synchronize() takes its lock on a file beside the target, so com.example.faults.plist.lock
    // is a second name that belongs in the directory.
    writer.otherNames = {fs::path(path).filename().string() + ".lock"};
    writer.oldBytes = oldBytes;
    // Parses the file itself, because copyValue() would also show a change that is only pending. A
    // file that cannot be read counts as empty bytes, and so as lacking the change.
    auto fileHasTheChange = [&] {
        const auto bytes = TPReadWholeFile(path).value_or("");
        TPDictionaryRef dict;
        return TPPreferencesDomain::parseFileContents(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                      dict) &&
               dict->get("added") != nullptr;
    };
    int retried = 0;
    writer.prepare = [&] {
        // Every round starts from the old bytes. The synchronize() below loads them into the
        // cache, so only "added" is pending when the faulted write begins.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *oldBytes;
        domain = TPPreferencesDomain::get("com.example.faults", TPPreferencesUser::Current, TPPreferencesHost::Any);
        ASSERT_TRUE(domain->synchronize());
        ASSERT_TRUE(domain->setValue("added", TPNumber::createInt32(42)));
    };
    writer.write = [&] {
        std::string error;
        const bool ok = domain->synchronize(&error);
        // The message and the result must agree: empty on success, set on failure.
        EXPECT_EQ(ok, error.empty()) << error;
        return ok;
    };
    writer.finish = [&] {
        // A failed synchronize keeps the change pending; the next one writes it.
        if (!fileHasTheChange()) {
            // The file decides here, not the result of write: the directory fsync follows the
            // rename, so a fault there comes when the new dictionary is already in place.
            ++retried;
            EXPECT_TRUE(domain->synchronize());
            EXPECT_TRUE(fileHasTheChange());
        }
        domain.reset();
    };
    const auto counts = TPRunFileFaultLoop(writer);
    // Both counts must be above zero, or the loop could pass without a fault ever having stopped a
    // write.
    EXPECT_GT(retried, 0);
    EXPECT_GT(counts.reportedFailures, 0);
    std::printf("TPPreferencesDomain::synchronize: %s\n", counts.summary().c_str());

    TPPreferencesDomain::setLocationOverride(nullptr);
    fs::remove_all(root);
}

}  // namespace
