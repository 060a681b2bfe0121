// Test support for the IPC and notification tests: a fixture that points
// both runtime directories at a fresh temporary directory and fails the test
// when descriptors leak, and a recorder of connection events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCListener.h"
#include "System/Log/TPSystemLog.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPTestRuntime.h"
#include "Testing/TPWaitUntil.h"

class TPIPCTestEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        TPIPCIOLoop::shared();  // process-wide descriptors exist before the baseline
        dir_ = TPTestUseRuntimeDirectory("tp-ipc-test");
        ASSERT_FALSE(dir_.empty());
        TPSystemLogSetCaptureSink([this](const TPSystemLogRecord& r) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(r.message);
        });
        queue_ = TPDispatchQueue::create("ipc.test");
        baseline_ = TPTestOpenDescriptorCount();
    }

    void TearDown() override {
        // Connections close their sockets asynchronously (queues, the I/O
        // thread); give them a moment before comparing.
        bool restored = TPWaitUntil([this] { return TPTestOpenDescriptorCount() <= baseline_; }, 3.0);
        EXPECT_TRUE(restored) << "descriptors leaked: " << TPTestOpenDescriptorCount() << " open, baseline "
                              << baseline_;
        TPSystemLogSetCaptureSink({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const auto& m : log_)
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    bool waitLogged(const std::string& part, double seconds = 3.0) {
        return TPWaitUntil([&] { return logged(part); }, seconds);
    }
    // Runs an empty block through the queue, so that what was queued before has run.
    void drain() { queue_->sync([] {}); }

    std::string dir_;
    std::shared_ptr<TPDispatchQueue> queue_;
    int baseline_ = 0;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// Records the events of one connection (any queue) and lets a test wait.
// Its state outlives it, since a handler may still run after the test's
// own variables are gone.
class TPIPCEventRecorder {
public:
    TPIPCEventRecorder() : state_(std::make_shared<State>()) {}

    TPIPCConnection::EventHandler handler() {
        auto state = state_;
        return [state](const TPIPCEvent& e) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->events.push_back(e);
            if (state->onMessage && e.type == TPIPCEventType::Message) state->onMessage(e);
            state->changed.notify_all();
        };
    }
    // Called (on the event queue, under the recorder's lock) for every message.
    void setOnMessage(std::function<void(const TPIPCEvent&)> fn) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->onMessage = std::move(fn);
    }
    size_t count(TPIPCEventType type) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        size_t n = 0;
        for (const auto& e : state_->events) n += e.type == type;
        return n;
    }
    bool waitFor(TPIPCEventType type, size_t n = 1, double seconds = 5.0) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            size_t k = 0;
            for (const auto& e : state_->events) k += e.type == type;
            return k >= n;
        });
    }
    std::vector<TPIPCEvent> events() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->events;
    }
    std::vector<TPDictionaryRef> messages() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::vector<TPDictionaryRef> out;
        for (const auto& e : state_->events)
            if (e.type == TPIPCEventType::Message) out.push_back(e.message);
        return out;
    }
    ~TPIPCEventRecorder() { setOnMessage({}); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<TPIPCEvent> events;
        std::function<void(const TPIPCEvent&)> onMessage;
    };
    std::shared_ptr<State> state_;
};

// An in-process service: accepts clients, records what every peer receives
// in one recorder, and answers requests through `answer` when set.
class TPIPCTestService {
public:
    TPIPCTestService(std::string name, std::shared_ptr<TPDispatchQueue> queue, bool privileged = true)
        : name_(std::move(name)), queue_(std::move(queue)), privileged_(privileged) {}
    ~TPIPCTestService() { stop(); }

    bool start() {
        listener_ = TPIPCListener::create(name_, privileged_, queue_, [this](const TPIPCConnectionRef& peer) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peers_.push_back(peer);
            }
            auto record = recorder.handler();
            peer->setEventHandler([this, record](const TPIPCEvent& e) {
                if (e.type == TPIPCEventType::Message && e.reply && answer) {
                    auto reply = answer(e.message);
                    if (reply) e.reply->sendReply(reply);
                }
                record(e);
            });
            if (resumePeers) peer->resume();
        }, nullptr, policy);
        return listener_ != nullptr;
    }
    // Stops listening and drops every client, as a dying service would.
    void stop() {
        if (listener_) listener_->cancel();
        listener_.reset();
        std::vector<TPIPCConnectionRef> peers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peers.swap(peers_);
        }
        for (auto& p : peers) p->cancel();
        // Events queued for the peers run before this returns, while we exist.
        queue_->sync([] {});
    }
    std::vector<TPIPCConnectionRef> peers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }
    bool waitForPeers(size_t n, double seconds = 5.0) {
        return TPWaitUntil([&] { return peers().size() >= n; }, seconds);
    }

    TPIPCEventRecorder recorder;
    std::function<TPDictionaryRef(const TPDictionaryRef&)> answer;
    // Applied to the peers of the next start().
    TPIPCPeerPolicy policy;
    // Set from the test thread, read on the listener's queue.
    std::atomic<bool> resumePeers{true};

private:
    const std::string name_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    const bool privileged_;
    std::shared_ptr<TPIPCListener> listener_;
    std::mutex mutex_;
    std::vector<TPIPCConnectionRef> peers_;
};
