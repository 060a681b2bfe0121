// The message table is well formed: each name once, each with a direction,
// replay only for what a client sends, each payload key once per message,
// and lookups that respect the direction.
#include "Protocol/TPProtocolMessages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Checks each entry on its own. insert().second is false when the name was already in the set, so
// a repeated name fails at its second entry, and SCOPED_TRACE puts that name in the failure text.
TEST(TPProtocolMessages, EachNameOnceWithADirectionAndItsKeysOnce) {
    std::set<std::string> names;
    for (const TPProtocolMessage& message : TPProtocolMessages()) {
        SCOPED_TRACE(message.name);
        EXPECT_TRUE(names.insert(message.name).second) << "listed twice";
        EXPECT_TRUE(message.toDaemon() || message.toClient());
        // The keys describe the client's payload and replay concerns what the client sent, so a
        // daemon-only entry has neither.
        if (!message.toDaemon()) {
            EXPECT_EQ(message.replay, TPProtocolReplay::None);
            EXPECT_TRUE(message.keys.empty());
        }
        // Made anew for each message: two messages may share a key, one message may not repeat it.
        std::set<std::string> keys;
        for (const TPProtocolKey& key : message.keys) EXPECT_TRUE(keys.insert(key.name).second) << key.name;
    }
}

TEST(TPProtocolMessages, LookupsByDirection) {
    struct Row {
        const char* name;
        bool toDaemon, toClient;
        TPProtocolReplay replay;
    };
    // Covers both directions with each kept kind of replay, one direction alone, and names absent
    // from the table, which must give null both ways and None.
    const Row rows[] = {
        {kTPConnectionMessageLocation, true, true, TPProtocolReplay::Latest},
        {kTPConnectionMessageRegionMonitoring, true, true, TPProtocolReplay::PerKey},
        {kTPConnectionMessageShowLocationPrompt, true, false, TPProtocolReplay::None},
        {kTPConnectionMessageAuthorizationStatus, false, true, TPProtocolReplay::None},
        {"kTPConnectionMessageNoSuchMessage", false, false, TPProtocolReplay::None},
        {"", false, false, TPProtocolReplay::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TPProtocolFindMessage(row.name, kTPProtocolToDaemon) != nullptr, row.toDaemon);
        EXPECT_EQ(TPProtocolFindMessage(row.name, kTPProtocolToClient) != nullptr, row.toClient);
        EXPECT_EQ(TPProtocolReplayOf(row.name), row.replay);
    }
}

}  // namespace
