/*
 * Checks connection messages without an IPC transport: a built message becomes a dictionary, is
 * wrapped in a TPLocalReceivedDictionary and is read back as a received one. Handing the wrapper a
 * TPRecordingReplyConnection makes the message expect a reply, and the recorded dictionaries are
 * then examined. Log capture counts the lines written for invalid payloads and refused replies.
 */
#include "Daemon/Core/TPConnectionMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "System/Archive/TPKeyedArchive.h"
#include "Testing/TPLogCapture.h"

namespace {

// Copies of the texts that the message code logs. A change of wording there has to be made here
// too, or the expected counts are no longer reached.
const char kInvalidData[] = "The received data object is invalid.\n";
const char kNoReply[] = "Unable to send reply, a reply message does not exist.\n";

// Builds a dictionary by hand, which allows shapes that createIPCDictionary does not produce, such
// as a number under the name key.
TPDictionaryRef wire(std::initializer_list<std::pair<const char*, TPObjectRef>> entries) {
    TPDictionaryRef d = TPDictionary::create();
    for (auto& [k, v] : entries) d->set(k, v);
    return d;
}

TEST(TPConnectionMessageTest, RoundTripThroughIPCDictionary) {
    TPNameValuePair payload;
    payload.set("kTPConnectionMessageSubscribeKey", true);
    payload.set("kTPConnectionMessageDesiredAccuracyKey", 100.0);
    payload.set("kTPConnectionMessageDistanceFilterKey", -1.0);
    // Two inserts under one key collect two values, so the insert on the received copy further
    // down brings the count to 3.
    payload.insert("list", 1);
    payload.insert("list", 2);
    TPConnectionMessage sent("kTPConnectionMessageLocation", payload);
    TPDictionaryRef dictionary = sent.createIPCDictionary();
    ASSERT_TRUE(dictionary);
    EXPECT_TRUE(dictionary->getAs<TPData>(kTPConnectionMessageInfoKey));
    EXPECT_FALSE(dictionary->contains(kTPConnectionMessageFileDescriptorKey));

    TPConnectionMessageRef received = TPConnectionMessage::create(TPLocalReceivedDictionary(dictionary));
    EXPECT_EQ(received->getName(), "kTPConnectionMessageLocation");
    TPNameValuePair back;
    ASSERT_TRUE(received->getPayload(back));
    EXPECT_TRUE(TPEqual(back.getDictionary(), payload.getDictionary()));
    // The received payload is an ordinary, editable store.
    EXPECT_TRUE(back.insert("list", 3));
    EXPECT_EQ(back.count("list"), 3);
}

TEST(TPConnectionMessageTest, ReceivedRecordsShareTheReceivedBytes) {
    // A batch of location records is not copied out of the received payload
    // again; it stays valid however long the decoded payload is kept.
    std::vector<uint8_t> records(140 * 100);
    // The bytes run 0, 13, 26 and so on modulo 256 and repeat only after 256 steps, so a view that
    // is off by a few bytes does not compare equal.
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i * 13);
    TPNameValuePair payload;
    payload.set(kTPClientLocationPayloadLocationsKey, TPObjectRef(TPData::create(records)));
    payload.set(kTPClientLocationPayloadCountKey, 100);
    TPConnectionMessage sent(kTPConnectionMessageLocation, payload);
    TPDictionaryRef dictionary = sent.createIPCDictionary();
    ASSERT_TRUE(dictionary);
    auto info = dictionary->getAs<TPData>(kTPConnectionMessageInfoKey);
    ASSERT_TRUE(info);
    // Only the addresses of the archive's buffer are kept, for comparison; nothing is read through
    // them.
    const uint8_t* begin = info->bytes();
    const uint8_t* end = begin + info->length();

    TPNameValuePair back;
    {
        // The received message is destroyed at the end of this block, while the payload taken from
        // it stays in use.
        TPConnectionMessageRef received = TPConnectionMessage::create(TPLocalReceivedDictionary(dictionary));
        ASSERT_TRUE(received->getPayload(back));
    }
    dictionary.reset();
    info.reset();
    auto data = TPCast<TPData>(back.getDictionary()->get(kTPClientLocationPayloadLocationsKey));
    ASSERT_TRUE(data);
    // The decoded data has to lie wholly within the archive's own bytes, which a separately
    // allocated copy would not.
    EXPECT_TRUE(data->bytes() >= begin && data->bytes() + data->length() <= end);
    EXPECT_EQ(data->vector(), records);
}

TEST(TPConnectionMessageTest, EmptyStoreGivesEmptyPayload) {
    TPConnectionMessage sent("kTPConnectionMessagePing", TPNameValuePair());
    auto received = TPConnectionMessage::create(TPLocalReceivedDictionary(sent.createIPCDictionary()));
    EXPECT_EQ(received->getName(), "kTPConnectionMessagePing");
    TPNameValuePair back;
    // An empty store is still a dictionary, so it is archived and getPayload succeeds. The stale
    // entry shows that the output is replaced, not merged into.
    back.set("stale", 1);
    ASSERT_TRUE(received->getPayload(back));
    EXPECT_TRUE(back.empty());
}

TEST(TPConnectionMessageTest, ReceivedDictionariesWithoutUsablePayload) {
    std::vector<uint8_t> arrayArchive;
    ASSERT_TRUE(TPKeyedArchiver::archivedData(TPArray::create({TPStr("x")}), arrayArchive));
    // Each row is a dictionary whose payload getPayload must refuse. Only "junk" is logged, being
    // data that does not unarchive; the array decodes well and merely is not a dictionary.
    struct Row {
        const char* what;
        TPDictionaryRef dictionary;
        const char* name;
        bool logsInvalid;
    } rows[] = {
        {"no keys", wire({}), "", false},
        {"name not a string", wire({{kTPConnectionMessageNameKey, TPNumber::createInt32(1)}}), "", false},
        {"info not data", wire({{kTPConnectionMessageNameKey, TPStr("n")}, {kTPConnectionMessageInfoKey, TPStr("x")}}),
         "n", false},
        {"info not an archive",
         wire({{kTPConnectionMessageNameKey, TPStr("n")}, {kTPConnectionMessageInfoKey, TPData::create("junk", 4)}}),
         "n", true},
        {"archive of an array",
         wire({{kTPConnectionMessageNameKey, TPStr("n")},
               {kTPConnectionMessageInfoKey, TPData::create(std::vector<uint8_t>(arrayArchive))}}),
         "n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new capture for each row keeps a line logged by one row out of the next row's count.
        TPLogCapture capture;
        TPConnectionMessage message{TPLocalReceivedDictionary(row.dictionary)};
        EXPECT_EQ(message.getName(), row.name);
        TPNameValuePair out;
        out.set("untouched", 1);
        EXPECT_FALSE(message.getPayload(out));
        EXPECT_TRUE(out.contains("untouched"));
        EXPECT_EQ(capture.count(kInvalidData), row.logsInvalid ? 1u : 0u);
        EXPECT_EQ(message.copyFileDescriptor(), -1);
    }
}

TEST(TPConnectionMessageTest, ObjectPayload) {
    // The TPObjectRef selects the constructor that archives any object. An array sent this way is
    // read with getObject, since getPayload accepts only dictionaries.
    TPConnectionMessage sent("kTPConnectionMessagePeerRanging", TPObjectRef(TPArray::create({TPStr("peer")})));
    auto received = TPConnectionMessage::create(TPLocalReceivedDictionary(sent.createIPCDictionary()));
    TPObjectRef object = received->getObject();
    ASSERT_TRUE(TPCast<TPArray>(object));
    EXPECT_EQ(TPCast<TPArray>(object)->count(), 1u);

    TPConnectionMessage none("kTPConnectionMessageX", TPObjectRef());
    EXPECT_FALSE(none.getInfo());
    EXPECT_FALSE(none.createIPCDictionary()->contains(kTPConnectionMessageInfoKey));
}

TEST(TPConnectionMessageTest, FileDescriptorTravelsAsDuplicate) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TPConnectionMessage message("kTPConnectionMessageFd");
    EXPECT_EQ(message.copyFileDescriptor(), -1);
    // A refused descriptor leaves the message without one, and the valid one can still be attached
    // afterwards.
    EXPECT_FALSE(message.setFileDescriptor(-1));
    ASSERT_TRUE(message.setFileDescriptor(fds[1]));
    close(fds[1]);  // the message holds its own duplicate
    auto received = TPConnectionMessage::create(TPLocalReceivedDictionary(message.createIPCDictionary()));
    int copy = received->copyFileDescriptor();
    ASSERT_GE(copy, 0);
    // The test has closed its own write end by now, so a byte that arrives at fds[0] must have
    // gone through a duplicate carried by the message.
    ASSERT_EQ(write(copy, "x", 1), 1);
    close(copy);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fds[0]);
}

TEST(TPConnectionMessageTest, ReplyIsSentOnceOnTheReplyConnection) {
    auto connection = std::make_shared<TPRecordingReplyConnection>();
    TPConnectionMessage request("kTPConnectionMessageQuery");
    // The second argument is what makes this message expect a reply; without a connection the
    // wrapper offers no reply dictionary either.
    auto received =
        TPConnectionMessage::create(TPLocalReceivedDictionary(request.createIPCDictionary(), connection));
    TPNameValuePair answer;
    answer.set("kTPConnectionMessageStatusKey", 3);
    // No name is given, so the answer takes the request's name, which is checked below.
    ASSERT_TRUE(received->sendReply(answer));

    auto sent = connection->sent();
    ASSERT_EQ(sent.size(), 1u);
    auto reply = TPConnectionMessage::create(TPLocalReceivedDictionary(sent[0]));
    EXPECT_EQ(reply->getName(), "kTPConnectionMessageQuery");
    TPNameValuePair back;
    ASSERT_TRUE(reply->getPayload(back));
    int status = 0;
    EXPECT_TRUE(back.get("kTPConnectionMessageStatusKey", status));
    EXPECT_EQ(status, 3);

    // Capturing starts after the successful answer, so only the two refusals count. sendReply
    // returns at its own check and does not go on to sendReplyWithInfo, so each call logs once.
    TPLogCapture capture;
    EXPECT_FALSE(received->sendReply(answer));
    EXPECT_FALSE(received->sendReplyWithInfo("n", TPObjectRef(TPData::create("x", 1))));
    EXPECT_EQ(capture.count(kNoReply), 2u);
    EXPECT_EQ(connection->sent().size(), 1u);
}

TEST(TPConnectionMessageTest, ReplyForms) {
    auto connection = std::make_shared<TPRecordingReplyConnection>();
    // A message answers once, so each form needs a new one. They share one recorder, which keeps
    // the replies in sending order.
    auto make = [&] {
        return TPConnectionMessage::create(
            TPLocalReceivedDictionary(TPConnectionMessage("q").createIPCDictionary(), connection));
    };
    ASSERT_TRUE(make()->sendReply("other", TPNameValuePair()));
    // The value is passed on without archiving, which is why its length is still 3 at the other
    // end; sendReply would have wrapped it in an archive.
    ASSERT_TRUE(make()->sendReplyWithInfo("raw", TPObjectRef(TPData::create("abc", 3))));
    // A null object is a valid answer that carries a name and no info key.
    ASSERT_TRUE(make()->sendReply("nothing", TPObjectRef()));
    auto sent = connection->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->getAs<TPString>(kTPConnectionMessageNameKey)->str(), "other");
    EXPECT_EQ(sent[1]->getAs<TPData>(kTPConnectionMessageInfoKey)->length(), 3u);
    EXPECT_FALSE(sent[2]->contains(kTPConnectionMessageInfoKey));

    // A message that expects no reply refuses every form.
    TPLogCapture capture;
    TPConnectionMessage plain{TPLocalReceivedDictionary(TPConnectionMessage("q").createIPCDictionary())};
    EXPECT_FALSE(plain.sendReply(TPNameValuePair()));
    // The string can be archived, so it is the absent reply dictionary that refuses this call, as
    // it does the one before: two log lines in all.
    EXPECT_FALSE(plain.sendReply("n", TPObjectRef(TPStr("x"))));
    EXPECT_EQ(capture.count(kNoReply), 2u);
}

TEST(TPConnectionMessageTest, NameThatIsNotUTF8MakesNoDictionary) {
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so no name string can be made from
    // them.
    TPConnectionMessage message(std::string("\xff\xfe"));
    EXPECT_FALSE(message.createIPCDictionary());
}

}  // namespace
