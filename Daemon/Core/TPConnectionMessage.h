// TPConnectionMessage: one message of the registration connection: a name,
// an optional payload (travelling as the keyed archive of a dictionary) and an
// optional file descriptor. The same type is the outgoing message, the
// received message, and on the receiving side the means to answer a message
// that expects a reply.
//
// Wire form: one dictionary with
//   "kTPConnectionMessageNameKey"           string, always
//   "kTPConnectionMessageInfoKey"           data (keyed archive), with a payload
//   "kTPConnectionMessageFileDescriptorKey" file descriptor, when attached
//
// Thread rule: a message is built on one thread and then only read (it is
// shared as std::shared_ptr); sendReply is called by one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Daemon/Core/TPReplySink.h"
#include "Protocol/TPProtocolNames.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Value/TPFileDescriptor.h"
#include "System/Value/TPValue.h"

// The message a lagging client keeps only the newest of (the location).
#define kTPConnectionLatestWinsMessage kTPConnectionMessageLocation

class TPConnectionMessage;
using TPConnectionMessageRef = std::shared_ptr<TPConnectionMessage>;

class TPConnectionMessage {
public:
    // ---- Construction ----
    // From a received dictionary: name, info (kept undecoded) and descriptor;
    // when the peer waits for a reply, the reply dictionary and connection.
    explicit TPConnectionMessage(const TPReceivedDictionary& received);
    static TPConnectionMessageRef create(const TPReceivedDictionary& received);
    // A message without payload.
    explicit TPConnectionMessage(std::string name);
    // The payload is the keyed archive of `payload`'s dictionary; none when
    // that cannot be made.
    TPConnectionMessage(std::string name, const TPNameValuePair& payload);
    // The payload is the keyed archive of `object`; none for null.
    TPConnectionMessage(std::string name, const TPObjectRef& object);

    TPConnectionMessage(const TPConnectionMessage&) = delete;
    TPConnectionMessage& operator=(const TPConnectionMessage&) = delete;
    ~TPConnectionMessage();

    // ---- Access ----
    const std::string& getName() const { return name_; }
    // The payload as it travels (normally data), or null.
    const TPObjectRef& getInfo() const { return info_; }
    // The decoded payload object; null when there is none or it is invalid.
    TPObjectRef getObject() const;
    // Replaces `out` with the payload dictionary; false (out unchanged) when
    // there is no payload or it is not a dictionary. The payload is decoded
    // once per message; each call gives its own (shallow) copy.
    bool getPayload(TPNameValuePair& out) const;
    // Attaches a duplicate of `fd`, replacing any previous one. False (and
    // the previous one kept) when `fd` cannot be duplicated.
    bool setFileDescriptor(int fd);
    // A new duplicate of the attached descriptor, owned by the caller; -1 when none.
    int copyFileDescriptor() const;
    // A new dictionary in the wire form; null when the name is not valid UTF-8.
    TPDictionaryRef createIPCDictionary() const;

    // ---- Replies (received messages that expect one) ----
    // Whether a reply is still pending (received with a reply context, not
    // yet answered).
    bool expectsReply() const { return reply_ != nullptr; }
    // True once the reply went to the transport. A message answers once; a
    // message without reply context logs and returns false.
    bool sendReply(const TPNameValuePair& payload);
    bool sendReply(const std::string& name, const TPNameValuePair& payload);
    bool sendReply(const std::string& name, const TPObjectRef& object);
    // The same with the info value given ready-made (no archiving).
    bool sendReplyWithInfo(const std::string& name, const TPObjectRef& info);

private:
    // Constant after construction.
    std::string name_;
    TPObjectRef info_;
    // Changed only by setFileDescriptor (before sending).
    TPFileDescriptorRef fileDescriptor_;
    // Consumed by the first sendReply that gets as far as sending.
    TPReplyConnectionRef replyConnection_;
    TPDictionaryRef reply_;
    // The decoded payload dictionary, made by the first getPayload.
    mutable std::once_flag payloadDecoded_;
    mutable TPDictionaryRef payload_;
};
