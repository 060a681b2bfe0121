/*
 * Checks the frame encoder and decoder against each other and against bytes written by hand. Valid
 * messages go through encode, decode and a comparison with the original, while malformed bodies
 * are built byte by byte and given straight to the body decoder, since the encoder would not write
 * them. Header cases start from one good encoded frame and change its fields. The remaining cases
 * cover both sides of the limits, output left untouched on failure, and who closes a passed
 * descriptor. The tests share no state, so they can run in any order.
 */
#include "System/IPC/TPIPCFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// Hand-made bodies, to say exactly what reaches the decoder.
struct Body {
    std::vector<uint8_t> bytes;
    // Returns the object itself so calls chain; the finished chain is then copied into a row or
    // variable, so the temporary it started from may go away.
    Body& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // Copies the integer in host order, which is the wire order because the header refuses to
    // compile on a big-endian host.
    Body& u32(uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    Body& u64(uint64_t v) {
        uint8_t b[8];
        std::memcpy(b, &v, 8);
        bytes.insert(bytes.end(), b, b + 8);
        return *this;
    }
    // Writes length and bytes without a tag. That is the exact form of a dictionary key; a string
    // value needs u8(0x01) in front.
    Body& text(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Writes only the tag and the count. The entries are appended by the caller and nothing
    // compares their number with n, which lets a row announce three entries and supply one.
    Body& dict(uint32_t n) { return u8(0x08).u32(n); }
};

// Opens a new set of descriptors per call and returns only the error; the references and any
// decoded dictionary go away on return.
TPIPCFrameError decode(const Body& body, size_t fds = 0) {
    std::vector<TPFileDescriptorRef> refs;
    for (size_t i = 0; i < fds; ++i) refs.push_back(TPFileDescriptor::createAdopting(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    TPDictionaryRef out;
    return TPIPCDecodeBody(body.bytes.data(), body.bytes.size(), refs, out);
}

// The top level counts as 1, so the loop adds depth - 1 dictionaries: nested(1) is a lone empty
// one, nested(32) adds 31 below the top.
TPDictionaryRef nested(uint32_t depth) {
    // `depth` containers including the top level.
    auto top = TPDictionary::create();
    auto at = top;
    for (uint32_t i = 1; i < depth; ++i) {
        auto next = TPDictionary::create();
        at->set("n", next);
        at = next;
    }
    return top;
}

// An encoder error returns before anything is decoded, so a result other than None may come from
// either side. Message id 1 is used because 0 is refused.
TPIPCFrameError roundTrip(const TPDictionaryRef& d) {
    TPIPCEncodedFrame frame;
    auto e = TPIPCEncodeFrame(*d, 0, 1, 0, frame);
    if (e != TPIPCFrameError::None) return e;
    TPIPCFrameHeader header;
    TPDictionaryRef out;
    e = TPIPCDecodeFrame(frame.bytes.data(), frame.bytes.size(), frame.fds, header, out);
    // The failure is recorded without changing the result: a wrong value still returns None, and
    // the test fails through this line.
    if (e == TPIPCFrameError::None && !TPEqual(out, d)) ADD_FAILURE() << "decoded value differs";
    return e;
}

TEST(TPIPCFrameTest, MalformedBodiesAreRefused) {
    struct Row {
        const char* name;
        Body body;
        size_t fds;
        TPIPCFrameError expected;
    };
    // The expected errors also fix the order of checks. A count or string length of 0xFFFFFFFF
    // must hit its limit before the remaining bytes are considered, while a count of 3 with one
    // entry present is Truncated. Data has no length limit of its own, so the same huge length
    // there is Truncated. With one descriptor passed only index 0 is valid, hence index 1 is a
    // mismatch.
    const Row rows[] = {
        {"empty", Body{}, 0, TPIPCFrameError::Truncated},
        {"top level array", Body{}.u8(0x07).u32(0), 0, TPIPCFrameError::NotDictionary},
        {"top level string", Body{}.u8(0x01).text("x"), 0, TPIPCFrameError::NotDictionary},
        {"count beyond the bytes", Body{}.dict(3).text("k").u8(0x05).u8(1), 0, TPIPCFrameError::Truncated},
        {"count 0xFFFFFFFF", Body{}.dict(0xFFFFFFFFu), 0, TPIPCFrameError::TooManyEntries},
        {"string length 0xFFFFFFFF", Body{}.dict(1).text("k").u8(0x01).u32(0xFFFFFFFFu), 0,
         TPIPCFrameError::StringTooLong},
        {"data length 0xFFFFFFFF", Body{}.dict(1).text("k").u8(0x06).u32(0xFFFFFFFFu), 0, TPIPCFrameError::Truncated},
        {"key length 0xFFFFFFFF", Body{}.dict(1).u32(0xFFFFFFFFu).u8(0x05).u8(0), 0, TPIPCFrameError::StringTooLong},
        {"unknown tag", Body{}.dict(1).text("k").u8(0x7e).u64(0), 0, TPIPCFrameError::UnknownTag},
        {"tag zero", Body{}.dict(1).text("k").u8(0x00).u64(0), 0, TPIPCFrameError::UnknownTag},
        {"string not UTF-8", Body{}.dict(1).text("k").u8(0x01).text("\xc3\x28"), 0, TPIPCFrameError::BadUTF8},
        {"key not UTF-8", Body{}.dict(1).text("\xff").u8(0x05).u8(0), 0, TPIPCFrameError::BadUTF8},
        {"boolean 2", Body{}.dict(1).text("k").u8(0x05).u8(2), 0, TPIPCFrameError::BadBoolean},
        {"duplicate key", Body{}.dict(2).text("k").u8(0x05).u8(0).text("k").u8(0x05).u8(1), 0,
         TPIPCFrameError::DuplicateKey},
        {"truncated int64", Body{}.dict(1).text("k").u8(0x02).u32(0), 0, TPIPCFrameError::Truncated},
        {"trailing bytes", Body{}.dict(0).u8(0), 0, TPIPCFrameError::TrailingBytes},
        {"descriptor index out of range", Body{}.dict(1).text("k").u8(0x09).u32(1), 1,
         TPIPCFrameError::DescriptorMismatch},
        {"descriptor used twice", Body{}.dict(2).text("a").u8(0x09).u32(0).text("b").u8(0x09).u32(0), 1,
         TPIPCFrameError::DescriptorMismatch},
        {"descriptor passed but unused", Body{}.dict(0), 1, TPIPCFrameError::DescriptorMismatch},
        {"descriptor referenced, none passed", Body{}.dict(1).text("k").u8(0x09).u32(0), 0,
         TPIPCFrameError::DescriptorMismatch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The second decode runs only when the comparison fails, to name the actual error; it
        // opens its own descriptors.
        EXPECT_EQ(decode(row.body, row.fds), row.expected) << TPIPCFrameErrorName(decode(row.body, row.fds));
    }
}

TEST(TPIPCFrameTest, HeaderChecks) {
    auto d = TPDictionary::create();
    TPIPCEncodedFrame good;
    // The base frame expects a reply, has id 9 and replyTo 0, and is 37 bytes long: 32 of header
    // and 5 for an empty dictionary (tag and count).
    ASSERT_EQ(TPIPCEncodeFrame(*d, kTPIPCFrameFlagExpectsReply, 9, 0, good), TPIPCFrameError::None);
    struct Row {
        const char* name;
        std::function<void(TPIPCFrameHeader&)> change;
        TPIPCFrameError expected;
    };
    // Changes apply on top of the expects-reply flag. OR-ing in is-reply therefore sets both bits,
    // which contradict each other, while the row without replyTo assigns the flags so that the
    // zero replyTo is the only thing wrong.
    const Row rows[] = {
        {"unchanged", [](TPIPCFrameHeader&) {}, TPIPCFrameError::None},
        {"magic", [](TPIPCFrameHeader& h) { h.magic ^= 1; }, TPIPCFrameError::BadMagic},
        {"version", [](TPIPCFrameHeader& h) { h.version = 2; }, TPIPCFrameError::BadVersion},
        {"unknown flag", [](TPIPCFrameHeader& h) { h.flags |= 0x80; }, TPIPCFrameError::BadFlags},
        {"reply expecting a reply", [](TPIPCFrameHeader& h) { h.flags |= kTPIPCFrameFlagIsReply; h.replyTo = 3; },
         TPIPCFrameError::BadFlags},
        {"reply without replyTo",
         [](TPIPCFrameHeader& h) { h.flags = kTPIPCFrameFlagIsReply; h.replyTo = 0; }, TPIPCFrameError::BadFlags},
        {"replyTo without reply flag", [](TPIPCFrameHeader& h) { h.replyTo = 4; }, TPIPCFrameError::BadFlags},
        {"message id 0", [](TPIPCFrameHeader& h) { h.messageId = 0; }, TPIPCFrameError::BadMessageId},
        {"body length 0xFFFFFFFF", [](TPIPCFrameHeader& h) { h.bodyLength = 0xFFFFFFFFu; },
         TPIPCFrameError::BodyTooLarge},
        {"body length at cap + 1", [](TPIPCFrameHeader& h) { h.bodyLength = kTPIPCMaxBodyLength + 1; },
         TPIPCFrameError::BodyTooLarge},
        {"fd count at cap + 1", [](TPIPCFrameHeader& h) { h.fdCount = kTPIPCMaxFileDescriptors + 1; },
         TPIPCFrameError::TooManyDescriptors},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TPIPCFrameHeader h;
        std::memcpy(&h, good.bytes.data(), sizeof h);
        row.change(h);
        TPIPCFrameHeader out;
        EXPECT_EQ(TPIPCParseHeader(reinterpret_cast<const uint8_t*>(&h), out), row.expected);
    }
    // A whole frame must match its header exactly.
    TPIPCFrameHeader header;
    TPDictionaryRef out;
    auto bytes = good.bytes;
    // One byte short leaves 4 of the 5 announced body bytes; one extra makes 6. The 31-byte call
    // below ends inside the header itself.
    EXPECT_EQ(TPIPCDecodeFrame(bytes.data(), bytes.size() - 1, {}, header, out), TPIPCFrameError::Truncated);
    bytes.push_back(0);
    EXPECT_EQ(TPIPCDecodeFrame(bytes.data(), bytes.size(), {}, header, out), TPIPCFrameError::TrailingBytes);
    EXPECT_EQ(TPIPCDecodeFrame(good.bytes.data(), 31, {}, header, out), TPIPCFrameError::Truncated);
}

TEST(TPIPCFrameTest, EachLimitAtMinusOneAtAndPlusOne) {
    struct Row {
        const char* name;
        // The delta is signed 64-bit, so adding -1 to an unsigned limit gives limit - 1 and does
        // not wrap.
        std::function<TPDictionaryRef(int64_t)> make;  // a message at limit + delta
        TPIPCFrameError beyond;
    };
    const Row rows[] = {
        {"depth", [](int64_t delta) { return nested(static_cast<uint32_t>(kTPIPCMaxDepth + delta)); },
         TPIPCFrameError::TooDeep},
        {"keys", [](int64_t delta) {
             auto d = TPDictionary::create();
             for (int64_t i = 0; i < kTPIPCMaxContainerCount + delta; ++i)
                 d->set(std::to_string(i), TPBoolean::create(true));
             return d;
         }, TPIPCFrameError::TooManyEntries},
        {"array count", [](int64_t delta) {
             auto a = TPArray::create();
             for (int64_t i = 0; i < kTPIPCMaxContainerCount + delta; ++i) a->append(TPBoolean::create(false));
             auto d = TPDictionary::create();
             d->set("a", a);
             return d;
         }, TPIPCFrameError::TooManyEntries},
        {"string length", [](int64_t delta) {
             auto d = TPDictionary::create();
             // The limit counts bytes; 'x' is one byte in UTF-8, so the character count equals the
             // length checked.
             d->set("s", TPString::createTrusted(std::string(kTPIPCMaxStringLength + delta, 'x')));
             return d;
         }, TPIPCFrameError::StringTooLong},
        {"body size", [](int64_t delta) {
             // Body: dict tag + count (5), key length + "d" (5), data tag + length (5).
             auto d = TPDictionary::create();
             // The 15 bytes of framing are subtracted, so delta 0 gives a body of exactly 16777216
             // bytes and delta 1 is one byte over.
             d->set("d", TPData::create(std::vector<uint8_t>(kTPIPCMaxBodyLength - 15 + delta, 7)));
             return d;
         }, TPIPCFrameError::BodyTooLarge},
        {"descriptors", [](int64_t delta) {
             auto d = TPDictionary::create();
             for (int64_t i = 0; i < kTPIPCMaxFileDescriptors + delta; ++i)
                 d->set(std::to_string(i), TPFileDescriptor::createAdopting(open("/dev/null", O_RDONLY | O_CLOEXEC)));
             return d;
         }, TPIPCFrameError::TooManyDescriptors},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(roundTrip(row.make(-1)), TPIPCFrameError::None);
        EXPECT_EQ(roundTrip(row.make(0)), TPIPCFrameError::None);
        // Here the encoder already refuses, so the decoder is not reached; its own limits need
        // hand-made bodies.
        EXPECT_EQ(roundTrip(row.make(1)), row.beyond);
    }
    // The decoder refuses what the encoder would not write: one level too deep.
    Body deep;
    // Writes 32 dictionaries, each holding the next under "n"; the empty one after the loop is the
    // 33rd level.
    for (uint32_t i = 0; i < kTPIPCMaxDepth; ++i) deep.dict(1).text("n");
    deep.dict(0);
    EXPECT_EQ(decode(deep), TPIPCFrameError::TooDeep);
}

TEST(TPIPCFrameTest, EncoderRefusesKindsTheWireDoesNotCarry) {
    const std::pair<const char*, TPObjectRef> rows[] = {
        {"date", TPDate::create(1.0)},
        {"null", TPNull::null()},
        {"uuid", TPUUID::create()},
        {"set", TPSet::create()},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name);
        auto d = TPDictionary::create();
        d->set("v", value);
        TPIPCEncodedFrame frame;
        // Marker content: if a failed encode cleared or partly filled the frame, the size below
        // would no longer be 3.
        frame.bytes = {1, 2, 3};
        EXPECT_EQ(TPIPCEncodeFrame(*d, 0, 1, 0, frame), TPIPCFrameError::UnsupportedValue);
        EXPECT_EQ(frame.bytes.size(), 3u);  // untouched on failure
    }
    // A dictionary that contains itself ends at the depth cap.
    auto loop = TPDictionary::create();
    loop->set("self", loop);
    TPIPCEncodedFrame frame;
    EXPECT_EQ(TPIPCEncodeFrame(*loop, 0, 1, 0, frame), TPIPCFrameError::TooDeep);
    // Breaks the cycle, since a dictionary holding a reference to itself would not be released
    // when the local reference goes.
    loop->remove("self");
}

TEST(TPIPCFrameTest, DescriptorsNotHandedOnAreClosed) {
    // The raw number is kept so the descriptor can be probed after its owner is gone.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The wrapper takes ownership, and this vector holds the test's only reference; leaving
        // the block must therefore close the descriptor unless the decoder kept one.
        std::vector<TPFileDescriptorRef> fds{TPFileDescriptor::createAdopting(fd)};
        Body body = Body{}.dict(1).text("k").u8(0x7e);  // bad after the descriptor was passed
        TPDictionaryRef out;
        EXPECT_NE(TPIPCDecodeBody(body.bytes.data(), body.bytes.size(), fds, out), TPIPCFrameError::None);
    }
    // F_GETFD fails with -1 on a closed descriptor. Nothing may be opened between the block and
    // this check, or the number could be in use again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
