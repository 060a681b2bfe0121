#include "MiG/TPSystemFunctions.h"

#include <cstring>

#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctionsTestSupport.h"
#include "System/PropertyList/TPPropertyList.h"
#include "Testing/TPLogCapture.h"

namespace {

using SystemFunctionsTest = TPSystemFunctionsTestFixture;
using V = TPMigValue;

TPStringRef S(const char* s) { return TPString::create(s); }


// The arguments a request carried, compared field by field.
void expectArguments(const TPMigRequest& r, int32_t id, const std::vector<TPMigValue>& values) {
    ASSERT_TRUE(r.routine);
    EXPECT_EQ(r.routine->id, id);
    ASSERT_EQ(r.arguments.values.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.arguments.values[i].kind, values[i].kind);
        if (values[i].kind != TPMigArg::OutOfLineCount) {
            EXPECT_EQ(r.arguments.values[i].integer, values[i].integer);
        }
        EXPECT_EQ(r.arguments.values[i].string, values[i].string);
    }
}

TEST_F(SystemFunctionsTest, GetLocationSendsTheBundleAndReturnsTheRecord) {
    TPFakeDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    TPClientLocation sent{};
    sent.coordinate = {48.8566, 2.3522};
    sent.horizontalAccuracy = 65.0;
    sent.timestamp = 700000000.5;
    sent.floor = 2147483647;
    sent.integrity = 75;
    TPMigReplyOutputs reply;
    std::memcpy(reply.location.data(), &sent, sizeof sent);
    daemon.answerWith(kTPRpcGetLocation, 0, reply);

    TPClientLocation got{};
    ASSERT_TRUE(TPGetLocation(S("com.example.app"), S("/opt/app"), true, &got));
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
    expectArguments(daemon.last(), kTPRpcGetLocation,
                    {V::cString("com.example.app"), V::cString("/opt/app"), V::int32(1), V::int32(0)});

    // Null bundle strings travel as empty strings.
    ASSERT_TRUE(TPGetLocation(nullptr, nullptr, false, &got));
    expectArguments(daemon.last(), kTPRpcGetLocation, {V::cString(""), V::cString(""), V::int32(0), V::int32(0)});

    // A daemon error leaves the output untouched.
    daemon.answerWith(kTPRpcGetLocation, 5);
    TPClientLocation untouched{};
    untouched.floor = 7;
    EXPECT_FALSE(TPGetLocation(nullptr, nullptr, false, &untouched));
    EXPECT_EQ(untouched.floor, 7);

    size_t calls = daemon.requestCount();
    EXPECT_FALSE(TPGetLocation(nullptr, nullptr, false, nullptr));
    EXPECT_EQ(daemon.requestCount(), calls);
}

}  // namespace
