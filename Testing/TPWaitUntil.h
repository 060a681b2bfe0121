// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `condition` every millisecond for up to `seconds`; true as soon as it
// holds, false when the time ran out.
inline bool TPWaitUntil(const std::function<bool()>& condition, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
