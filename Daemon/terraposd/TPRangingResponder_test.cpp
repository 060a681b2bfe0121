/*
 * Checks the responder through its public methods alone: requests are built as real keyed
 * archives, and the answers are decoded again before they are compared. The fixture configures one
 * peer that is measured and one that fails, and leaves a third address out of the table. The tests
 * follow successful answers, mixed answers, requests that end in an empty error, and the limits on
 * configuration.
 */
#include "Daemon/terraposd/TPRangingResponder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Value/TPError.h"

namespace {

// All three fit in 48 bits, so configurePeer would accept any of them; kUnknown is unknown only
// because no test configures it.
constexpr uint64_t kKnown = 0x123456789ABC, kFailing = 0x0A0B0C0D0E0F, kUnknown = 0x001122334455;

// An empty `macs` still yields a valid archive, of an array with no items, which is a different
// case from a payload without the key. The timeout is part of the message, but handleRequest does
// not read it.
TPNameValuePair request(const std::vector<uint64_t>& macs, bool initiator = true, bool subscribe = true) {
    auto peers = TPArray::create();
    for (uint64_t mac : macs) peers->append(_TPRangingPeer::initWithMacAddressAsUInt(mac, nullptr));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(TPKeyedArchiver::archivedData(peers, bytes));
    TPNameValuePair p;
    p.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(TPData::create(bytes)));
    p.set(kTPConnectionMessageRangingPeerTimeoutKey, 5.0);
    p.set(kTPConnectionMessageRangingPeerInitiatorKey, initiator);
    p.set(kTPConnectionMessageSubscribeKey, subscribe);
    return p;
}

// The array under `key`, decoded as the manager decodes it.
TPArrayRef decoded(const TPNameValuePair& payload, const char* key, const std::vector<std::string>& classes) {
    TPEnsureValueTypeArchiveClassesRegistered();
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    // Null stands for a missing key as well as for content that is not an array, so the tests
    // assert the result before using its items.
    if (!payload.get(key, bytes, length)) return nullptr;
    return TPCast<TPArray>(TPKeyedUnarchiver::unarchivedObjectOfClasses(classes, bytes, length));
}

// GoogleTest builds a new fixture object for each test, so a peer removed in one test is still
// configured in the next.
class TPRangingResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(responder_.configurePeer(kKnown, {3.25, 0.2, 0}, &why)) << why;
        // The distance and accuracy are valid here, so it is the nonzero error alone that keeps
        // this peer out of the distances.
        ASSERT_TRUE(responder_.configurePeer(kFailing, {1.0, 0.5, 42}, &why)) << why;
    }
    TPRangingResponder responder_;
};

TEST_F(TPRangingResponderTest, AConfiguredPeerGetsItsDistance) {
    auto out = responder_.handleRequest(3, request({kKnown}, true));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].session, 3u);
    EXPECT_EQ(out[0].name, kTPConnectionMessagePeerRanging);
    // The list names the nested classes too: each distance object holds the requested peer and a
    // date, and the secure decode needs them allowed.
    auto distances =
        decoded(out[0].payload, kTPConnectionMessageRangingPeersKey, {"TPArray", "_TPRangingPeerDistance", "_TPRangingPeer", "TPDate"});
    ASSERT_TRUE(distances);
    ASSERT_EQ(distances->count(), 1u);
    auto d = TPCast<_TPRangingPeerDistance>(distances->at(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->peer()->macAddress(), kKnown);
    EXPECT_DOUBLE_EQ(d->distanceMeters()->doubleValue(), 3.25);
    EXPECT_DOUBLE_EQ(d->accuracyMeters()->doubleValue(), 0.2);
    EXPECT_TRUE(d->isInitiator());
    EXPECT_FALSE(d->shouldUnlock());

    // The same peer asked for again with the flag off shows that the initiator value follows the
    // request and not the table.
    auto responder = responder_.handleRequest(3, request({kKnown}, false));
    auto back = decoded(responder[0].payload, kTPConnectionMessageRangingPeersKey,
                        {"TPArray", "_TPRangingPeerDistance", "_TPRangingPeer", "TPDate"});
    ASSERT_TRUE(back);
    EXPECT_FALSE(TPCast<_TPRangingPeerDistance>(back->at(0))->isInitiator());
}

// The measured peer sits between the two failing ones, so the error arrays must close the gap:
// kUnknown lands at index 0 with code 16, kFailing at index 1 with code 42.
TEST_F(TPRangingResponderTest, UnknownAndFailingPeersGetErrorsInOrder) {
    auto out = responder_.handleRequest(3, request({kUnknown, kKnown, kFailing}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, kTPConnectionMessagePeerRanging);
    EXPECT_EQ(decoded(out[0].payload, kTPConnectionMessageRangingPeersKey,
                      {"TPArray", "_TPRangingPeerDistance", "_TPRangingPeer", "TPDate"})
                  ->count(),
              1u);
    ASSERT_EQ(out[1].name, kTPConnectionMessagePeerRangingError);
    auto peers = decoded(out[1].payload, kTPConnectionMessageRangingPeersKey, {"TPArray", "_TPRangingPeer"});
    auto errors = decoded(out[1].payload, kTPConnectionMessageErrorsKey, {"TPArray", "TPError"});
    ASSERT_TRUE(peers && errors);
    ASSERT_EQ(peers->count(), 2u);
    ASSERT_EQ(errors->count(), 2u);
    EXPECT_EQ(TPCast<_TPRangingPeer>(peers->at(0))->macAddress(), kUnknown);
    EXPECT_EQ(TPCast<_TPRangingPeer>(peers->at(1))->macAddress(), kFailing);
    auto first = TPCast<TPError>(errors->at(0));
    auto second = TPCast<TPError>(errors->at(1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->domain(), kTPErrorDomain);
    EXPECT_EQ(first->code(), TPRangingResponder::kErrorUnknownPeer);
    EXPECT_EQ(second->code(), 42);

    // A removed peer is unknown again.
    EXPECT_TRUE(responder_.removePeer(kKnown));
    // The second removal finds no entry to erase, hence false.
    EXPECT_FALSE(responder_.removePeer(kKnown));
    auto gone = responder_.handleRequest(3, request({kKnown}));
    // With no peer measured there is no distance message, so the error is the only one.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].name, kTPConnectionMessagePeerRangingError);
}

TEST_F(TPRangingResponderTest, StopsGetNoAnswerAndBadRequestsEndWithAnEmptyError) {
    // The peer is configured and would be measured, so the empty result can come only from the
    // subscribe flag.
    EXPECT_TRUE(responder_.handleRequest(3, request({kKnown}, true, false)).empty());

    TPNameValuePair noPeers = request({});
    noPeers.clear(kTPConnectionMessageRangingPeersKey, -1);
    TPNameValuePair garbage = request({});
    // The key is present but its four bytes are no archive, so this reaches the decode, unlike the
    // payload without the key.
    garbage.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(TPData::create("junk", 4)));
    // An archive of something other than peers fails the secure decode.
    std::vector<uint8_t> strings;
    ASSERT_TRUE(TPKeyedArchiver::archivedData(TPArray::create({TPStr("12:34:56:78:9A:BC")}), strings));
    TPNameValuePair wrongClass = request({});
    wrongClass.set(kTPConnectionMessageRangingPeersKey, TPObjectRef(TPData::create(strings)));
    // The last request takes another path than the first three: its archive decodes to an empty
    // array, the loop has nothing to do, and the final check for empty distances produces the
    // error message.
    for (const auto& bad : {noPeers, garbage, wrongClass, request({})}) {
        auto out = responder_.handleRequest(3, bad);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, kTPConnectionMessagePeerRangingError);
        auto peers = decoded(out[0].payload, kTPConnectionMessageRangingPeersKey, {"TPArray", "_TPRangingPeer"});
        auto errors = decoded(out[0].payload, kTPConnectionMessageErrorsKey, {"TPArray", "TPError"});
        ASSERT_TRUE(peers && errors);
        EXPECT_TRUE(peers->empty());
        EXPECT_TRUE(errors->empty());
    }
}

// Uses a responder of its own, so the table starts empty and the count of entries after the
// refusals means something.
TEST(TPRangingResponderConfigure, RefusesBadPeers) {
    TPRangingResponder responder;
    std::string why;
    // 1 << 48 is the smallest address with a bit above the allowed 48.
    EXPECT_FALSE(responder.configurePeer(1ull << 48, {1.0, 0.5, 0}, &why));
    EXPECT_FALSE(responder.configurePeer(1, {-1.0, 0.5, 0}, &why));
    // NaN is not less than zero, so only the finite check can refuse it.
    EXPECT_FALSE(responder.configurePeer(1, {NAN, 0.5, 0}, &why));
    EXPECT_FALSE(responder.configurePeer(1, {1.0, INFINITY, 0}, &why));
    // A refusal returns before the table is written, so none of the four calls left an entry
    // behind.
    EXPECT_TRUE(responder.peers().empty());
    EXPECT_TRUE(responder.configurePeer(1, {1.0, 0.5, 0}, &why));
    EXPECT_TRUE(responder.configurePeer(1, {2.0, 0.5, 0}, &why));  // replaces
    // The second call overwrote the entry for address 1, so its distance went from 1.0 to 2.0.
    EXPECT_DOUBLE_EQ(responder.peers().at(1).distance, 2.0);
}

}  // namespace
