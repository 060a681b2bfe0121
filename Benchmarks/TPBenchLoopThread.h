// A thread running its run loop, for benchmarks whose client or manager is
// created on it and gets its callbacks there.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "System/RunLoop/TPRunLoop.h"

class TPBenchLoopThread {
public:
    TPBenchLoopThread() {
        std::promise<std::shared_ptr<TPRunLoop>> ready;
        auto future = ready.get_future();
        thread_ = std::thread([&ready, this] {
            auto loop = TPRunLoop::current();
            ready.set_value(loop);
            while (!quit_) loop->run();
        });
        loop_ = future.get();
    }
    ~TPBenchLoopThread() {
        quit_ = true;
        loop_->stop();
        loop_->wakeUp();
        thread_.join();
    }
    void perform(std::function<void()> fn) {
        std::promise<void> done;
        loop_->performBlock(kTPRunLoopDefaultMode, [&] {
            fn();
            done.set_value();
        });
        loop_->wakeUp();
        done.get_future().wait();
    }

private:
    std::atomic<bool> quit_{false};
    std::shared_ptr<TPRunLoop> loop_;
    std::thread thread_;
};
