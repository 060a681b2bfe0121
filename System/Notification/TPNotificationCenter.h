// In-process notifications: observers register for a name (and optionally one
// sender) and are called synchronously, on the posting thread, in the order
// they were added, each time a matching notification is posted.
//
// An observer removed while a post is delivering (by its own callback or any
// other on the same thread) is not called after the removal. A removal from
// another thread may overlap one call already under way.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"

struct TPNotification {
    std::string name;
    const void* sender;  // identity only; may be null
    std::any userInfo;   // empty when none
};

class TPNotificationCenter {
public:
    using Callback = std::function<void(const TPNotification& notification)>;
    using Token = uint64_t;  // 0 is never a valid token

    // The process-wide center. Any thread.
    static TPNotificationCenter& defaultCenter();

    TPNotificationCenter() = default;
    TPNotificationCenter(const TPNotificationCenter&) = delete;
    TPNotificationCenter& operator=(const TPNotificationCenter&) = delete;

    // Calls `callback` for notifications named `name` (empty: every name) from
    // `sender` (null: any sender). Returns the token for removeObserver; 0 for
    // an empty callback. Any thread.
    Token addObserver(const std::string& name, const void* sender, Callback callback);
    // Any thread; unknown tokens are ignored.
    void removeObserver(Token token);
    // Delivers to every matching observer before returning. Any thread.
    void post(const std::string& name, const void* sender = nullptr, std::any userInfo = {});

private:
    struct Observer {
        Token token;
        std::string name;
        const void* sender;
        Callback callback;
        std::atomic<bool> removed{false};
    };

    TPStdMutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_ TP_GUARDED_BY(mutex_);
    Token nextToken_ TP_GUARDED_BY(mutex_) = 1;
};
