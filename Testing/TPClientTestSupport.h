// Test support for the C client (header only, for *_test.cpp files): a
// private runtime directory, a stand-in registration service that records
// every message it receives and can send any message to its clients, a thread
// that runs its run loop (the client's creating thread), and a recorder of
// callback events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Client/TPClient.h"
#include "Protocol/TPProtocolNames.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "Daemon/Core/TPConnection.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCListener.h"
#include "System/Notify/TPNotify.h"
#include "System/RunLoop/TPRunLoop.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPTestRuntime.h"
#include "Testing/TPWaitUntil.h"

// The registration service as the client sees it.
class TPFakeRegistrationService {
public:
    struct Received {
        std::string name;
        TPNameValuePair payload;
        bool hasPayload = false;
    };

    bool start() {
        alive_ = std::make_shared<bool>(true);
        auto alive = alive_;
        listener_ = TPIPCListener::create(kTPDaemonRegistrationServiceName, true, queue_,
                                          [this, alive](const TPIPCConnectionRef& peer) {
                                              if (*alive) accept(peer);
                                          });
        if (!listener_) return false;
        TPNotifyPost(kTPDaemonRegistrationServiceName, true);
        return true;
    }

    // Closes every client connection and stops listening.
    void stop() {
        queue_->sync([this] {
            if (alive_) *alive_ = false;
            for (auto& peer : peers_) TPConnection::teardown(std::move(peer));
            peers_.clear();
        });
        if (listener_) listener_->cancel();
        listener_.reset();
    }

    // Closes every client connection but keeps listening, with no start
    // notice: the clients see an interruption of a service that never left.
    void dropPeers() {
        queue_->sync([this] {
            for (auto& peer : peers_) TPConnection::teardown(std::move(peer));
            peers_.clear();
        });
    }

    ~TPFakeRegistrationService() { stop(); }

    // Sends to every connected client; the number reached.
    size_t send(const std::string& name, const TPNameValuePair& payload) {
        size_t sent = 0;
        queue_->sync([&] {
            for (auto& peer : peers_)
                if (peer->sendMessage(TPConnectionMessage(name, payload))) ++sent;
        });
        return sent;
    }

    std::vector<Received> received() {
        TPLockGuard lock(mutex_);
        return received_;
    }
    std::vector<Received> received(const std::string& name) {
        std::vector<Received> out;
        for (auto& r : received())
            if (r.name == name) out.push_back(r);
        return out;
    }
    size_t count(const std::string& name) { return received(name).size(); }
    bool waitFor(const std::string& name, size_t atLeast = 1, double seconds = 20.0) {
        return TPWaitUntil([&] { return count(name) >= atLeast; }, seconds);
    }
    // The last message of `name` (empty when none).
    Received last(const std::string& name) {
        auto all = received(name);
        return all.empty() ? Received{} : all.back();
    }
    size_t connections() {
        size_t n = 0;
        queue_->sync([&] { n = peers_.size(); });
        return n;
    }
    void clear() {
        TPLockGuard lock(mutex_);
        received_.clear();
    }

private:
    void accept(const TPIPCConnectionRef& peer) {
        auto connection = std::make_unique<TPConnection>(peer, queue_, false);
        connection->setDefaultMessageHandler([this](std::shared_ptr<TPConnectionMessage> message) {
            Received r;
            r.name = message->getName();
            r.hasPayload = message->getPayload(r.payload);
            TPLockGuard lock(mutex_);
            received_.push_back(std::move(r));
        });
        connection->setInvalidationHandler([] {});
        connection->resume();
        peers_.push_back(std::move(connection));
    }

    std::shared_ptr<TPDispatchQueue> queue_ = TPDispatchQueue::create("tp.client.fake-registration");
    std::shared_ptr<bool> alive_;
    std::shared_ptr<TPIPCListener> listener_;
    std::vector<std::unique_ptr<TPConnection>> peers_;  // on queue_
    TPStdMutex mutex_;
    std::vector<Received> received_ TP_GUARDED_BY(mutex_);
};

// A thread with its own run loop. run() starts it running the loop;
// perform() runs a function there and waits for it.
class TPClientTestThread {
public:
    explicit TPClientTestThread(bool runLoop = true) : running_(runLoop) {
        std::promise<std::shared_ptr<TPRunLoop>> ready;
        auto future = ready.get_future();
        thread_ = std::thread([this, &ready] {
            std::shared_ptr<TPRunLoop> loop = TPRunLoop::current();
            ready.set_value(loop);
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return running_ || quit_ || !jobs_.empty(); });
                while (!jobs_.empty()) {
                    auto job = std::move(jobs_.front());
                    jobs_.erase(jobs_.begin());
                    lock.unlock();
                    job();
                    lock.lock();
                }
                if (quit_) break;
                if (running_) {
                    lock.unlock();
                    loop->run();
                    lock.lock();
                }
            }
            lock.unlock();
            // Drain what is left, so queued deliveries release their clients.
            while (loop->runOnce(0) == TPRunLoopRunResult::HandledSource) {
            }
        });
        loop_ = future.get();
    }
    ~TPClientTestThread() { join(); }

    const std::shared_ptr<TPRunLoop>& loop() const { return loop_; }
    std::thread::id id() const { return thread_.get_id(); }

    // Runs `fn` on the thread and waits for it.
    void perform(std::function<void()> fn) {
        std::promise<void> done;
        auto future = done.get_future();
        auto job = [&] {
            fn();
            done.set_value();
        };
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                loop_->performBlock(kTPRunLoopDefaultMode, job);
                loop_->wakeUp();
            } else {
                jobs_.push_back(job);
                changed_.notify_all();
            }
        }
        future.wait();
    }

    // Starts running the run loop (for a thread made with runLoop false).
    void startRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        changed_.notify_all();
    }

    void join() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            changed_.notify_all();
        }
        loop_->stop();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_;
    bool quit_ = false;
    std::vector<std::function<void()>> jobs_;
    std::shared_ptr<TPRunLoop> loop_;
    std::thread thread_;
};

// Records the callback's events with the thread they arrived on.
class TPClientEventRecorder {
public:
    struct Event {
        TPClientEvent event;
        std::thread::id thread;
        TPDictionaryRef payload;
    };

    static void callback(TPClientRef, TPClientEvent event, void* info) {
        static_cast<TPClientEventRecorder*>(info)->record(event, nullptr);
    }
    static void payloadCallback(TPClientRef, TPClientEvent event, void* info, const TPDictionaryRef& payload) {
        static_cast<TPClientEventRecorder*>(info)->record(event, payload);
    }

    TPClientContext context() {
        TPClientContext c{};
        c.info = this;
        return c;
    }

    void record(TPClientEvent event, const TPDictionaryRef& payload) {
        std::function<void(TPClientEvent)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({event, std::this_thread::get_id(), payload});
            hook = hook_;
        }
        if (hook) hook(event);
    }
    // Runs on the callback's thread for each event.
    void setHook(std::function<void(TPClientEvent)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(TPClientEvent event) {
        size_t n = 0;
        for (auto& e : events())
            if (e.event == event) ++n;
        return n;
    }
    bool waitFor(TPClientEvent event, size_t atLeast = 1, double seconds = 20.0) {
        return TPWaitUntil([&] { return count(event) >= atLeast; }, seconds);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::function<void(TPClientEvent)> hook_;
};

// A client for `bundleIdentifier` (and `path`) made on `thread`, whose run
// loop then delivers its events to `recorder`; null when creation failed.
inline TPClientRef TPClientTestCreate(TPClientTestThread& thread, TPClientEventRecorder& recorder,
                                      const char* bundleIdentifier, const char* path = nullptr) {
    TPClientRef client = nullptr;
    TPClientContext context = recorder.context();
    thread.perform([&] {
        client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &TPClientEventRecorder::callback, &context,
                                                            bundleIdentifier, path);
    });
    return client;
}

// A private runtime directory for the client and its stand-in services; no
// agent unless a test installs one.
class TPClientTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TPTestUseRuntimeDirectory("tp-client-test");
        ASSERT_FALSE(dir_.empty());
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
        TPClientSetDefaultEffectiveBundleIdentifier(nullptr);
        TPClientTimings fast;
        fast.deliveryWait = 5.0;  // long enough never to expire on a loaded machine
        TPClientSetTimingsForTesting(&fast);
    }
    void TearDown() override {
        TPClientSetTimingsForTesting(nullptr);
        TPClientSetAgentLookupForTesting(nullptr);
        TPClientSetDefaultEffectiveBundleIdentifier(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
    TPLogCapture log_;
};
