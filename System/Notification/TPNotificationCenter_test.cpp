/*
 * Exercises matching and delivery order, changes to the observer list from inside a callback, and
 * concurrent use of the shared center. The first two tests use a local center, so their observers
 * vanish with it; the last removes each observer it adds.
 */
#include "System/Notification/TPNotificationCenter.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(TPNotificationCenter, DeliversByNameAndSenderOnThePostingThread) {
    TPNotificationCenter center;
    int senderA = 0, senderB = 0;
    std::vector<std::string> got;
    center.addObserver("N", nullptr, [&](const TPNotification& n) { got.push_back("any:" + n.name); });
    center.addObserver("N", &senderA, [&](const TPNotification& n) {
        EXPECT_EQ(n.sender, &senderA);
        EXPECT_EQ(std::any_cast<int>(n.userInfo), 7);
        got.push_back("A");
    });
    // An empty name matches every notification, so this observer also hears "M" below.
    center.addObserver("", nullptr, [&](const TPNotification& n) { got.push_back("all:" + n.name); });
    center.post("N", &senderA, 7);
    EXPECT_EQ(got, (std::vector<std::string>{"any:N", "A", "all:N"}));
    got.clear();
    // The second observer asks for senderA and is skipped, which also spares its any_cast an empty
    // userInfo.
    center.post("N", &senderB);
    center.post("M");
    EXPECT_EQ(got, (std::vector<std::string>{"any:N", "all:N", "all:M"}));

    auto poster = std::this_thread::get_id();
    std::thread::id deliveredOn;
    center.addObserver("T", nullptr, [&](const TPNotification&) { deliveredOn = std::this_thread::get_id(); });
    std::thread other([&] {
        // Overwrites the main thread's id, so the comparison after join() is with the thread that
        // really posted.
        poster = std::this_thread::get_id();
        center.post("T");
    });
    other.join();
    EXPECT_EQ(deliveredOn, poster);
    EXPECT_EQ(center.addObserver("X", nullptr, {}), 0u);
}

TEST(TPNotificationCenter, ObserversRemovedDuringDeliveryAreNotCalled) {
    TPNotificationCenter center;
    int first = 0, second = 0;
    TPNotificationCenter::Token secondToken = 0, firstToken = 0;
    // The tokens are captured by reference because neither has its value yet when the lambda is
    // made.
    firstToken = center.addObserver("N", nullptr, [&](const TPNotification&) {
        first++;
        // The second observer is already in the running post's snapshot, so only its removed flag
        // can keep it from being called.
        center.removeObserver(secondToken);
        center.removeObserver(firstToken);  // itself
        center.addObserver("N", nullptr, [](const TPNotification&) {});
    });
    secondToken = center.addObserver("N", nullptr, [&](const TPNotification&) { second++; });
    center.post("N");
    // Only the empty observer added during the first post is left, so neither counter moves.
    center.post("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    center.removeObserver(12345);  // unknown: ignored
}

TEST(TPNotificationCenter, ConcurrentPostsAndRemovalsAreSafe) {
    auto& center = TPNotificationCenter::defaultCenter();
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto token = center.addObserver("conc", nullptr, [&](const TPNotification&) { calls++; });
                center.post("conc");
                center.removeObserver(token);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads post 200 times each, giving 800 calls; observers of other threads present at
    // the time of a post push the count higher.
    EXPECT_GE(calls.load(), 800);  // each post reaches at least its own observer
}
