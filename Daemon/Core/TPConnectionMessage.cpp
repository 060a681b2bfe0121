/*
 * Turns a name, an optional payload and an optional descriptor into a dictionary for the wire and
 * back, and lets a received message be answered. Outgoing payloads are archived while the message
 * is being built; incoming ones stay as archive bytes until getObject or getPayload asks for them.
 * The sendReply overloads lead into sendReplyWithInfo, which fills the reply dictionary obtained
 * at construction and gives up both reply members before it sends.
 */
#include "Daemon/Core/TPConnectionMessage.h"

#include <vector>

#include "Shared/Logging/TPLogSite.h"
#include "System/Archive/TPKeyedArchive.h"

namespace {

void logInvalidDataObject() { TP_LOG_ERROR(kTPLogCategoryGeneric, "The received data object is invalid.\n"); }
void logNoReplyMessage() {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Unable to send reply, a reply message does not exist.\n");
}

// The payload's travelling form: a data value holding the keyed archive of
// `object`; null when `object` is null or cannot be archived.
TPObjectRef archivedInfo(const TPObjectRef& object) {
    // A null result does not tell the two cases apart. sendReply does so by looking at its
    // argument again, while the constructors just leave the message without a payload.
    if (!object) return nullptr;
    std::vector<uint8_t> bytes;
    if (!TPKeyedArchiver::archivedData(object, bytes)) return nullptr;
    return TPData::create(std::move(bytes));
}

}  // namespace

TPConnectionMessage::TPConnectionMessage(const TPReceivedDictionary& received) {
    const TPDictionaryRef& dictionary = received.dictionary();
    if (dictionary) {
        // A missing name or one of another type leaves name_ empty; the message is still built.
        // The number 1 under the name key gives "".
        if (auto name = dictionary->getAs<TPString>(kTPConnectionMessageNameKey)) name_ = name->str();
        info_ = dictionary->get(kTPConnectionMessageInfoKey);
        fileDescriptor_ = dictionary->getAs<TPFileDescriptor>(kTPConnectionMessageFileDescriptorKey);
    }
    if (received.expectsReply()) {
        replyConnection_ = received.replyConnection();
        reply_ = received.createReply();
        // The two members are kept as a pair. expectsReply looks at reply_ alone, so a reply
        // dictionary without a connection would promise an answer that cannot be sent.
        if (!replyConnection_ || !reply_) {
            replyConnection_.reset();
            reply_.reset();
        }
    }
}

TPConnectionMessageRef TPConnectionMessage::create(const TPReceivedDictionary& received) {
    return std::make_shared<TPConnectionMessage>(received);
}

TPConnectionMessage::TPConnectionMessage(std::string name) : name_(std::move(name)) {}

TPConnectionMessage::TPConnectionMessage(std::string name, const TPNameValuePair& payload)
    : name_(std::move(name)), info_(archivedInfo(payload.getDictionary())) {}

TPConnectionMessage::TPConnectionMessage(std::string name, const TPObjectRef& object)
    : name_(std::move(name)), info_(archivedInfo(object)) {}

TPConnectionMessage::~TPConnectionMessage() = default;

TPObjectRef TPConnectionMessage::getObject() const {
    auto data = TPCast<TPData>(info_);
    // No payload, or an info value that is not data, ends here without a log line. Only data that
    // fails to decode is reported below.
    if (!data) return nullptr;
    // A peer's payload is bounded as a tree like one frame's worth of values.
    // Large data values in it (location records) share the received bytes.
    std::string why;
    TPObjectRef object = TPKeyedUnarchiver::unarchivedObject(data, &why, TPValueTreeLimits::message());
    if (!object) {
        logInvalidDataObject();
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Refused the data object of %s: %s\n", name_.c_str(), why.c_str());
        return nullptr;
    }
    return object;
}

bool TPConnectionMessage::getPayload(TPNameValuePair& out) const {
    // A received message is read by the connection's bookkeeping and then by
    // its handler: one decode serves both.
    std::call_once(payloadDecoded_, [this] { payload_ = TPCast<TPDictionary>(getObject()); });
    // payload_ stays null when decoding failed or gave something other than a dictionary. The once
    // flag is spent in those cases too, so later calls return false without decoding or logging
    // again.
    if (!payload_) return false;
    out = TPNameValuePair(payload_);
    return true;
}

bool TPConnectionMessage::setFileDescriptor(int fd) {
    TPFileDescriptorRef wrapped = TPFileDescriptor::createWithDuplicate(fd);
    if (!wrapped) return false;
    fileDescriptor_ = std::move(wrapped);
    return true;
}

int TPConnectionMessage::copyFileDescriptor() const { return fileDescriptor_ ? fileDescriptor_->copyDescriptor() : -1; }

TPDictionaryRef TPConnectionMessage::createIPCDictionary() const {
    TPStringRef name = TPString::create(name_);
    if (!name) return nullptr;
    TPDictionaryRef dictionary = TPDictionary::create();
    if (!dictionary) return nullptr;
    dictionary->set(kTPConnectionMessageNameKey, name);
    if (info_) dictionary->set(kTPConnectionMessageInfoKey, info_);
    if (fileDescriptor_) dictionary->set(kTPConnectionMessageFileDescriptorKey, fileDescriptor_);
    return dictionary;
}

// Answers under the request's own name: the reply to "q" is also called "q".
bool TPConnectionMessage::sendReply(const TPNameValuePair& payload) { return sendReply(name_, payload); }

bool TPConnectionMessage::sendReply(const std::string& name, const TPNameValuePair& payload) {
    return sendReply(name, TPObjectRef(payload.getDictionary()));
}

bool TPConnectionMessage::sendReply(const std::string& name, const TPObjectRef& object) {
    TPObjectRef info = archivedInfo(object);
    if (!reply_) {
        logNoReplyMessage();
        return false;
    }
    // For a null object a null info is right and gives a reply without payload. Returning here
    // leaves reply_ and replyConnection_ in place, so the message can still be answered with
    // something else.
    if (object && !info) return false;  // the archive could not be made
    return sendReplyWithInfo(name, info);
}

bool TPConnectionMessage::sendReplyWithInfo(const std::string& name, const TPObjectRef& info) {
    if (!reply_ || !replyConnection_) {
        logNoReplyMessage();
        return false;
    }
    TPStringRef nameValue = TPString::create(name);
    if (!nameValue) return false;
    // The values go into the dictionary that createReply made, not into a fresh one, which would
    // lack whatever the transport put there to route the answer.
    reply_->set(kTPConnectionMessageNameKey, nameValue);
    if (info) reply_->set(kTPConnectionMessageInfoKey, info);
    // The reply is consumed once handed to the transport, whatever it answers.
    TPDictionaryRef reply = std::move(reply_);
    reply_.reset();
    // Both members are empty before sendMessage runs, so after a failed send expectsReply is false
    // and another attempt only logs and returns false.
    TPReplyConnectionRef connection = std::move(replyConnection_);
    replyConnection_.reset();
    return connection->sendMessage(reply);
}
