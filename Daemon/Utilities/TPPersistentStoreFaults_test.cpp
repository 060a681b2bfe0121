// A persistent store's save under the file-fault loop: the store file holds
// the old or the new binary property list after every injected fault, and a
// failed save leaves the store dirty so that a later one writes the change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "Daemon/Utilities/TPPersistentStore.h"
#include "Testing/TPFileFaults.h"
#include "System/Log/TPSystemLog.h"

namespace {
namespace fs = std::filesystem;

TEST(PersistentStoreFaults, StoreKeepsOldOrNewUnderEveryFault) {
    char pattern[] = "/tmp/tp-store-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const char* oldCache = std::getenv("XDG_CACHE_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // replaces the variable.
    const std::optional<std::string> savedCache = oldCache ? std::optional<std::string>(oldCache) : std::nullopt;
    setenv("XDG_CACHE_HOME", root.c_str(), 1);
    TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});  // hundreds of failed saves log

    std::optional<std::string> oldBytes;
    {
        TPPersistentStore store(nullptr, "faults", TPPersistentStore::kDomainMutable, 0);
        store.set("kept", "old value");
        ASSERT_TRUE(store.store());
        // store() has left nothing dirty, so the destructor at the end of this block does not
        // write again and these bytes stay the old state for the loop.
        oldBytes = TPReadWholeFile(store.path());
    }
    ASSERT_TRUE(oldBytes);

    std::unique_ptr<TPPersistentStore> store;
    int retried = 0;
    TPFileFaultWriter writer;
    writer.directory = (root / "terrapos").string();
    writer.target = (root / "terrapos" / "faults.plist").string();
    writer.oldBytes = oldBytes;
    writer.prepare = [&] {
        // The temporary stream closes at the end of the statement, so the old bytes are in the
        // file before the new store opens it.
        std::ofstream(writer.target, std::ios::binary | std::ios::trunc) << *oldBytes;
        store = std::make_unique<TPPersistentStore>(nullptr, "faults", TPPersistentStore::kDomainMutable, 0);
        // With no store interval set, this only marks the store dirty and leaves the writing to
        // the write step.
        store->set("added", 42);
    };
    writer.write = [&] {
        const bool ok = store->store();
        EXPECT_EQ(store->isDirty(), !ok);
        return ok;
    };
    writer.finish = [&] {
        if (store->isDirty()) {
            // Saves the same object again without another set(), so the pending 42 must have
            // survived the failed save to reach the file.
            ++retried;
            EXPECT_TRUE(store->store());
            TPPersistentStore reread(nullptr, "faults", TPPersistentStore::kDomainMutable, 0);
            int value = 0;
            EXPECT_TRUE(reread.get("added", value));
            EXPECT_EQ(value, 42);
        }
        // Destroys the store before the next prepare rewrites the file, since a dirty store writes
        // on destruction.
        store.reset();
    };
    const auto counts = TPRunFileFaultLoop(writer);
    // Shows that at least one injected fault made a save fail, so the retry branch really ran.
    EXPECT_GT(retried, 0);
    std::printf("TPPersistentStore::store: %s\n", counts.summary().c_str());

    TPSystemLogSetCaptureSink({});
    if (savedCache)
        setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root);
}

}  // namespace
