// The message-dictionary IPC seen through the two interfaces a received
// connection message needs (TPReplySink.h): a received dictionary that knows
// whether its sender waits for a reply, and the connection the reply goes
// back on, correlated with the request.
//
// Thread rule: as TPReplySink.h; the IPC objects underneath are thread-safe.
#pragma once

#include "Daemon/Core/TPReplySink.h"
#include "System/IPC/TPIPCConnection.h"

// Sends on an IPC connection: as the reply to one request when made with a
// reply context, else as a plain message.
class TPIPCReplyConnectionAdapter final : public TPReplyConnection {
public:
    explicit TPIPCReplyConnectionAdapter(TPIPCReplyContextRef reply) : reply_(std::move(reply)) {}
    explicit TPIPCReplyConnectionAdapter(TPIPCConnectionRef connection) : connection_(std::move(connection)) {}

    bool sendMessage(const TPDictionaryRef& message) override;

private:
    const TPIPCReplyContextRef reply_;
    const TPIPCConnectionRef connection_;
};

// A message received on an IPC connection (the Message event's dictionary
// and reply context).
class TPIPCReceivedDictionary final : public TPReceivedDictionary {
public:
    TPIPCReceivedDictionary(TPDictionaryRef dictionary, TPIPCReplyContextRef reply);
    explicit TPIPCReceivedDictionary(const TPIPCEvent& event) : TPIPCReceivedDictionary(event.message, event.reply) {}

    const TPDictionaryRef& dictionary() const override { return dictionary_; }
    bool expectsReply() const override { return reply_ != nullptr; }
    TPDictionaryRef createReply() const override { return reply_ ? reply_->createReply() : nullptr; }
    TPReplyConnectionRef replyConnection() const override { return connection_; }

private:
    const TPDictionaryRef dictionary_;
    const TPIPCReplyContextRef reply_;
    const TPReplyConnectionRef connection_;  // null when no reply is expected
};
