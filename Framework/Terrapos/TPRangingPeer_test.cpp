/*
 * Checks the peer and distance values built from integers, text, octets and archives, pinning both
 * the results and the exact wording of the parameter checks. Wrong arguments are expected to
 * raise, text or data that does not convert gives none, and broken archives fail to decode without
 * an exception. The raised() helper turns an exception into its text so that a table row can
 * compare it. The tables are walked under SCOPED_TRACE, so a failure names its row.
 */
#include "Framework/Terrapos/TPRangingPeer.h"

#include <gtest/gtest.h>

#include "Framework/Terrapos/TPException.h"
#include "Testing/TPValueTypesTestSupport.h"

using namespace tp_values_test;

namespace {
// The description of the exception `f` raises; "" when it raises none.
template <class F>
std::string raised(F&& f) {
    // One exception type is caught here. Any other type escapes and fails the test instead of
    // passing for a condition text.
    try {
        f();
    } catch (const TPInternalInconsistencyException& e) {
        return e.what();
    }
    // An empty result doubles as the proof that nothing was raised, which the archive test at the
    // end relies on.
    return "";
}
// The tests compare or search for these texts literally, spaces and parentheses included, so
// rewording a check in the implementation breaks them.
const char* const kUpperBits = "Invalid parameter not satisfying: (macAddress & 0xFFFF000000000000) == 0";
const char* const kLength = "Invalid parameter not satisfying: (len >= 11) && (len <= 17)";
// strlen leaves out the terminator, so key("k") holds exactly one byte.
TPDataRef key(const char* text) { return TPData::create(text, std::strlen(text)); }
}  // namespace

TEST(TPRangingPeer, AddressFromText) {
    const uint64_t bad = kTPRangingPeerInvalidMacAddress;
    // Each group fills eight bits whether it has one digit or two, so "a" counts as 0x0A. The
    // leftmost group is looser: 0xABC shifted up by 40 bits occupies bits 40 to 51, past the 48
    // bits of an address, and the conversion still returns it. Seven hexadecimal digits there
    // would need 28 + 40 = 68 bits, so that row gives the invalid value.
    struct Row {
        const char* text;
        uint64_t expected;
    } rows[] = {
        {"a:b:c:d:e:f", 0x0A0B0C0D0E0Full},
        {"0A:0B:0C:0D:0E:0F", 0x0A0B0C0D0E0Full},
        {"12:34:56:78:9a:bc", 0x123456789ABCull},
        {"FF:FF:FF:FF:FF:FF", 0xFFFFFFFFFFFFull},
        {"0abc:0:0:0:0:0", 0x0ABC0000000000ull},      // long leftmost group: passes here
        {"aaaa:bb:cc:dd:ee", bad},                      // four colons
        {"aa::bb:cc:dd:ee", bad},                       // empty group
        {"aa:bb:cc:dd:ee:", bad},                       // empty last group
        {":aa:bb:cc:dd:ee", 0xAABBCCDDEEull},           // the leftmost group is not checked
        {"zz:00:00:00:00:00", bad},                     // not hexadecimal
        {"00-11-22-33-44-55", bad},                     // other separator
        {"a:b:c:d:e:f:a", bad},                         // six colons, short
        {"fffffff:f:f:f:f:f", bad},                     // digit beyond 64 bits
        {"\u00e9\u00e9:\u00e9\u00e9:\u00e9:\u00e9:\u00e9", bad},  // non-ASCII
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The non-ASCII row also shows that length is counted in characters. Its text has 11
        // characters but 18 bytes in UTF-8, so a count of bytes would raise the length condition
        // instead of returning the invalid value.
        EXPECT_EQ(_TPRangingPeer::uintMacAddressFromString(TPStr(row.text)), row.expected);
    }
    // These lengths are 10, 0, 18 and 18, just outside 11..17 or empty. They raise, while a text
    // of permitted length that is malformed returns the invalid value.
    for (const char* text : {"a:b:c:d:ef", "", "00:11:22:33:44:556", "00:11:22:33:44:55:"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(raised([&] { _TPRangingPeer::uintMacAddressFromString(TPStr(text)); }), kLength);
    }
    EXPECT_EQ(raised([] { _TPRangingPeer::uintMacAddressFromString(nullptr); }),
              "Invalid parameter not satisfying: macAddress");
}

TEST(TPRangingPeer, InitialisersAndTheirChecks) {
    EXPECT_FALSE(_TPRangingPeer::init());
    EXPECT_FALSE(_TPRangingPeerDistance::init());
    // 0x1000000000000 is bit 48 alone, the lowest bit that an address may not have.
    EXPECT_EQ(raised([] { _TPRangingPeer::initWithMacAddressAsUInt(0x1000000000000ull, nullptr); }), kUpperBits);
    // ~0ull is also the value of a failed conversion, so an unchecked failure cannot be formatted
    // as if it were an address.
    EXPECT_EQ(raised([] { _TPRangingPeer::hexStringMacAddressFromUInt(~0ull); }), kUpperBits);
    EXPECT_EQ(_TPRangingPeer::hexStringMacAddressFromUInt(0x0A0B0C0D0E0Full), "0A:0B:0C:0D:0E:0F");

    // Seven octets serve three cases: six are exact, seven show that the surplus is ignored, and
    // fewer than six give none.
    const uint8_t octets[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    _TPRangingPeerRef fromData = _TPRangingPeer::initWithMacAddressAsData(TPData::create(octets, 6), nullptr);
    ASSERT_TRUE(fromData);
    // The first octet becomes the most significant byte, so the number reads in the same order as
    // the printed address.
    EXPECT_EQ(fromData->macAddress(), 0x001122334455ull);
    EXPECT_EQ(fromData->getMacAddressAsString(), "00:11:22:33:44:55");
    EXPECT_EQ(fromData->description(), "Peer:00:11:22:33:44:55 hasKey:No");
    // Longer data: the first six bytes.
    EXPECT_EQ(_TPRangingPeer::initWithMacAddressAsData(TPData::create(octets, 7), nullptr)->macAddress(),
              0x001122334455ull);
    for (size_t n : {0, 1, 5}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(_TPRangingPeer::initWithMacAddressAsData(TPData::create(octets, n), nullptr));
    }
    EXPECT_EQ(raised([] { _TPRangingPeer::initWithMacAddressAsData(nullptr, nullptr); }),
              "Invalid parameter not satisfying: macAddress");
    EXPECT_EQ(raised([] { _TPRangingPeer::initWithMacAddressAsString(nullptr, nullptr); }),
              "Invalid parameter not satisfying: macAddress");
    // The invalid value has its upper bits set too, yet the answer is none and no exception. The
    // initialiser therefore has to recognise a failed conversion before the upper-bit check sees
    // it.
    EXPECT_FALSE(_TPRangingPeer::initWithMacAddressAsString(TPStr("aa::bb:cc:dd:ee"), nullptr));
    // A three-digit leftmost group that reaches bit 48 converts but fails the
    // designated initialiser's check.
    EXPECT_EQ(raised([] { _TPRangingPeer::initWithMacAddressAsString(TPStr("123:4:5:6:7:8"), nullptr); }),
              kUpperBits);
    EXPECT_EQ(_TPRangingPeer::initWithMacAddressAsString(TPStr("12:34:56:78:9a:bc"), key("k"))->description(),
              "Peer:12:34:56:78:9A:BC hasKey:Yes");
}

TEST(TPRangingPeer, EqualityAndHash) {
    // The lambda takes the key by value, so a row can pass nullptr or a fresh key directly.
    auto peer = [](uint64_t address, TPDataRef keyID) { return _TPRangingPeer::initWithMacAddressAsUInt(address, keyID); };
    struct Row {
        const char* name;
        _TPRangingPeerRef a, b;
        bool equal;
    } rows[] = {
        {"no keys", peer(1, nullptr), peer(1, nullptr), true},
        {"equal key bytes", peer(1, key("abc")), peer(1, key("abc")), true},
        {"one key", peer(1, key("abc")), peer(1, nullptr), false},
        {"other key", peer(1, nullptr), peer(1, key("abc")), false},
        {"key bytes differ", peer(1, key("abc")), peer(1, key("abd")), false},
        {"addresses differ", peer(1, key("abc")), peer(2, key("abc")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both comparisons must agree on each row. A key on one side only makes peers unequal, and
        // that is tried in both directions because either side may be the one without a key.
        EXPECT_EQ(row.a->isEqual(*row.b), row.equal);
        EXPECT_EQ(row.a->isEqualToPeer(*row.b), row.equal);
        // Hashes are compared for equal rows alone, since unequal peers are allowed to collide.
        if (row.equal) {
            EXPECT_EQ(row.a->hash(), row.b->hash());
        }
    }
    // A value of another class compares unequal even though its number matches the address.
    EXPECT_FALSE(peer(1, nullptr)->isEqual(*TPNumber::createInt64(1)));
    _TPRangingPeerRef p = peer(0xABCDEF, key("z"));
    auto copy = TPCast<_TPRangingPeer>(p->copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(*p));
    // Pins the formula: the key's hash XORed with the address.
    EXPECT_EQ(p->hash(), key("z")->hash() ^ 0xABCDEFull);
}

TEST(TPRangingPeerDistance, InitialiserChecksInOrder) {
    _TPRangingPeerRef p = _TPRangingPeer::initWithMacAddressAsUInt(1, nullptr);
    TPDateRef d = TPDate::create(5);
    TPNumberRef n = TPNumber::createDouble(1);
    struct Row {
        _TPRangingPeerRef peer;
        TPDateRef date;
        TPNumberRef distance, accuracy;
        const char* condition;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "peer"},
        {p, nullptr, nullptr, nullptr, "date"},
        {p, d, nullptr, nullptr, "distance"},
        {p, d, n, nullptr, "accuracy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.condition);
        // This is the five-argument form, which forwards to the full one with shouldUnlock false,
        // so the checks are reached through the overload as well.
        EXPECT_EQ(raised([&] { _TPRangingPeerDistance::initWithPeer(row.peer, row.date, row.distance, row.accuracy, true); }),
                  std::string("Invalid parameter not satisfying: ") + row.condition);
    }
}

TEST(TPRangingPeerDistance, PropertiesDescriptionAndArchive) {
    _TPRangingPeerRef p = _TPRangingPeer::initWithMacAddressAsUInt(0x001122334455ull, key("k"));
    // The date is 97445 seconds after the start of 2001: 86400 for one day plus 11045, which is
    // 03:04:05 on 2 January. The distance 1.005 has no exact binary form and is stored slightly
    // below, so two decimals print 1.00 and not 1.01.
    _TPRangingPeerDistanceRef d = _TPRangingPeerDistance::initWithPeer(
        p, TPDate::create(97445.0), TPNumber::createDouble(1.005), TPNumber::createFloat(0.25f), true, true);
    EXPECT_TRUE(d->isInitiator());
    EXPECT_TRUE(d->initiator());
    EXPECT_TRUE(d->shouldUnlock());
    // The references themselves are compared, so both accessors must return the same object and
    // not merely equal dates.
    EXPECT_EQ(d->timestamp(), d->date());
    EXPECT_FALSE(_TPRangingPeerDistance::initWithPeer(p, d->date(), d->distanceMeters(), d->accuracyMeters(), false)
                     ->shouldUnlock());
    EXPECT_EQ(d->description(),
              "Peer: 00:11:22:33:44:55 time:2001-01-02 03:04:05 +0000 distance[m]:1.00 accuracy[m]:0.25 unlock:Yes "
              "secure:Yes initiator:Yes");

    std::vector<uint8_t> bytes = keyedBytes(d);
    std::string error;
    // The same bytes go through unarchive and through the plainDecode helper, and both routes must
    // restore the same fields.
    for (const _TPRangingPeerDistanceRef& back :
         {_TPRangingPeerDistance::unarchive(bytes.data(), bytes.size(), &error), plainDecode<_TPRangingPeerDistance>(bytes)}) {
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(back->peer()->isEqual(*p));
        EXPECT_TRUE(back->date()->isEqual(*d->date()));
        EXPECT_EQ(back->timestamp(), back->date());
        EXPECT_TRUE(back->distanceMeters()->isEqual(*d->distanceMeters()));
        EXPECT_TRUE(back->accuracyMeters()->isEqual(*d->accuracyMeters()));
        EXPECT_TRUE(back->isInitiator());
        EXPECT_TRUE(back->shouldUnlock());
    }
    auto copy = TPCast<_TPRangingPeerDistance>(d->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->description(), d->description());

    // Peers travel as arrays in the manager's requests.
    auto peers = TPArray::create({p, _TPRangingPeer::initWithMacAddressAsUInt(2, nullptr)});
    std::vector<uint8_t> arrayBytes = keyedBytes(peers);
    // The container and its element class are both named, because the list states which classes
    // the decoder may create.
    auto back = TPCast<TPArray>(TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "_TPRangingPeer"},
                                                                             arrayBytes.data(), arrayBytes.size()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*peers));
}

// Archives are built by hand with values that the encoders would not write. Writing -1 sets all 64
// bits, so it breaks the same condition as bit 48 alone. The "no date" row carries a valid peer so
// that decoding gets past the peer check. A null error means that the failure is required but its
// wording is left open.
TEST(TPRangingPeer, BadArchivesFailWithoutRaising) {
    struct Row {
        const char* name;
        const char* className;
        std::function<void(TPKeyedArchiver&)> write;
        const char* error;  // a part of the failure text, or null
    } rows[] = {
        {"upper bits", "_TPRangingPeer",
         [](TPKeyedArchiver& c) { c.encodeInt64(0x1000000000000ll, "kTPCodingKeyRangingPeerMacAddress"); }, kUpperBits},
        {"negative address", "_TPRangingPeer",
         [](TPKeyedArchiver& c) { c.encodeInt64(-1, "kTPCodingKeyRangingPeerMacAddress"); }, kUpperBits},
        {"string key id", "_TPRangingPeer",
         [](TPKeyedArchiver& c) { c.encodeString("k", "kTPCodingKeyRangingPeerSecureRangingKeyID"); }, nullptr},
        {"string address", "_TPRangingPeer",
         [](TPKeyedArchiver& c) { c.encodeString("00:11:22:33:44:55", "kTPCodingKeyRangingPeerMacAddress"); }, nullptr},
        {"no peer", "_TPRangingPeerDistance", [](TPKeyedArchiver&) {}, "Invalid parameter not satisfying: peer"},
        {"no date", "_TPRangingPeerDistance",
         [](TPKeyedArchiver& c) {
             c.encodeObject(_TPRangingPeer::initWithMacAddressAsUInt(1, nullptr), "kTPCodingKeyRangingPeerDistancePeer");
         },
         "Invalid parameter not satisfying: date"},
        {"number for the date", "_TPRangingPeerDistance",
         [](TPKeyedArchiver& c) {
             c.encodeObject(_TPRangingPeer::initWithMacAddressAsUInt(1, nullptr), "kTPCodingKeyRangingPeerDistancePeer");
             c.encodeObject(TPNumber::createInt32(1), "kTPCodingKeyRangingPeerDistanceTimestamp");
         },
         nullptr},
        {"date for the peer", "_TPRangingPeerDistance",
         [](TPKeyedArchiver& c) { c.encodeObject(TPDate::create(1), "kTPCodingKeyRangingPeerDistancePeer"); }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> bytes = fakeKeyed(row.className, row.write);
        std::string error;
        TPObjectRef decoded;
        // Three things are checked together: nothing is raised, no object comes back, and where a
        // text is given the error contains it.
        EXPECT_EQ(raised([&] { decoded = TPValueTypeUnarchive(row.className, bytes.data(), bytes.size(), &error); }), "");
        EXPECT_FALSE(decoded);
        if (row.error) {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
        }
    }
    // Peers have no sequential form.
    TPSequentialArchiver archiver;
    // encodeObject reports the refusal through its result, so the caller has to look at it.
    EXPECT_FALSE(archiver.encodeObject(_TPRangingPeer::initWithMacAddressAsUInt(1, nullptr)));
}
