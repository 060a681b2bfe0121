/*
 * Keeps observers in the order they were added and calls the matching ones on the posting thread.
 * A post copies the matches under the lock and calls them after releasing it, so callbacks may
 * add, remove or post themselves. The shared pointers keep an observer alive until its delivery
 * ends.
 */
#include "System/Notification/TPNotificationCenter.h"

#include <algorithm>

TPNotificationCenter& TPNotificationCenter::defaultCenter() {
    static auto* center = new TPNotificationCenter;  // leaked: posts may come during exit
    return *center;
}

TPNotificationCenter::Token TPNotificationCenter::addObserver(const std::string& name, const void* sender,
                                                              Callback callback) {
    if (!callback) return 0;
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->sender = sender;
    observer->callback = std::move(callback);
    TPLockGuard lock(mutex_);
    observer->token = nextToken_++;
    observers_.push_back(observer);
    return observer->token;
}

void TPNotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Observer> removed;  // released after the lock: its callback may own anything
    {
        TPLockGuard lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(),
                               [token](const auto& o) { return o->token == token; });
        if (it == observers_.end()) return;
        removed = std::move(*it);
        observers_.erase(it);
    }
    // Erasing hides the observer from later posts; the flag stops posts that had already copied
    // it.
    removed->removed.store(true, std::memory_order_release);
}

void TPNotificationCenter::post(const std::string& name, const void* sender, std::any userInfo) {
    // A snapshot: observers added during delivery wait for the next post.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        TPLockGuard lock(mutex_);
        for (const auto& o : observers_)
            if ((o->name.empty() || o->name == name) && (!o->sender || o->sender == sender)) matching.push_back(o);
    }
    if (matching.empty()) return;
    const TPNotification notification{name, sender, std::move(userInfo)};
    // The flag is read just before each call, so a removal by an earlier callback takes effect
    // within the same post.
    for (const auto& o : matching)
        if (!o->removed.load(std::memory_order_acquire)) o->callback(notification);
}
