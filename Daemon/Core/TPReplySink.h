// The two things a received message needs from the IPC transport to answer
// it: the connection a reply goes back on, and the received dictionary that
// knows whether the peer waits for a reply and how to make the reply
// dictionary (the transport may put routing keys into it). The IPC layer
// implements both; the local versions below serve tests and in-process use.
//
// Thread rule: a received dictionary is used by one thread at a time; a reply
// connection's sendMessage may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

class TPReplyConnection {
public:
    virtual ~TPReplyConnection() = default;
    // Queues `message` for the peer; false when it cannot be sent.
    virtual bool sendMessage(const TPDictionaryRef& message) = 0;
};
using TPReplyConnectionRef = std::shared_ptr<TPReplyConnection>;

class TPReceivedDictionary {
public:
    virtual ~TPReceivedDictionary() = default;
    // The message as received; never null.
    virtual const TPDictionaryRef& dictionary() const = 0;
    virtual bool expectsReply() const = 0;
    // A new reply dictionary for this message; null when no reply is expected.
    virtual TPDictionaryRef createReply() const = 0;
    // The connection the message came from; null when no reply is expected.
    virtual TPReplyConnectionRef replyConnection() const = 0;
};

// A received dictionary built in-process: it expects a reply exactly when it
// is given a connection, and its replies start empty.
class TPLocalReceivedDictionary final : public TPReceivedDictionary {
public:
    explicit TPLocalReceivedDictionary(TPDictionaryRef dictionary, TPReplyConnectionRef connection = nullptr)
        : dictionary_(dictionary ? std::move(dictionary) : TPDictionary::create()),
          connection_(std::move(connection)) {}

    const TPDictionaryRef& dictionary() const override { return dictionary_; }
    bool expectsReply() const override { return connection_ != nullptr; }
    TPDictionaryRef createReply() const override { return connection_ ? TPDictionary::create() : nullptr; }
    TPReplyConnectionRef replyConnection() const override { return connection_; }

private:
    TPDictionaryRef dictionary_;
    TPReplyConnectionRef connection_;
};

// A reply connection that keeps what is sent to it. Any thread.
class TPRecordingReplyConnection final : public TPReplyConnection {
public:
    bool sendMessage(const TPDictionaryRef& message) override {
        if (!message) return false;
        TPLockGuard lock(mutex_);
        sent_.push_back(message);
        return true;
    }
    std::vector<TPDictionaryRef> sent() const {
        TPLockGuard lock(mutex_);
        return sent_;
    }

private:
    mutable TPStdMutex mutex_;
    std::vector<TPDictionaryRef> sent_ TP_GUARDED_BY(mutex_);
};
