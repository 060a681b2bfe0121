/*
 * Sends a message through the reply context when there is one and otherwise through the plain
 * connection, refusing null messages.
 */
#include "Daemon/Core/TPIPCReplyAdapter.h"

bool TPIPCReplyConnectionAdapter::sendMessage(const TPDictionaryRef& message) {
    if (!message) return false;
    if (reply_) return reply_->sendReply(message);
    return connection_ && connection_->send(message);
}

// The adapter is made from the member reply_, which is declared before connection_ and so already
// set; the parameter of that name has been moved from.
TPIPCReceivedDictionary::TPIPCReceivedDictionary(TPDictionaryRef dictionary, TPIPCReplyContextRef reply)
    : dictionary_(dictionary ? std::move(dictionary) : TPDictionary::create()),
      reply_(std::move(reply)),
      connection_(reply_ ? std::make_shared<TPIPCReplyConnectionAdapter>(reply_) : nullptr) {}
