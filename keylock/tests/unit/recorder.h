#pragma once
// Collects what the hook reports, from the hook thread, for the test thread to read.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "../key_report_print.h"
#include "keylock/hook.h"

namespace qk::keylock::test {

inline KeyReport key(const char* label) { return KeyReport{KeyReport::Key{label}}; }
inline KeyReport chord() { return KeyReport{KeyReport::UnlockChord{}}; }

struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<KeyReport> reports;

    KeyCallback callback() {
        return make_key_callback([this](KeyReport report) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(report));
            arrived.notify_all();
        });
    }
    std::vector<KeyReport> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }
    // Waits until `count` reports have arrived, then takes all there are. The bound
    // only ends a wait that failed: the caller then sees fewer than it waited for.
    std::vector<KeyReport> take(std::size_t count, std::chrono::steady_clock::duration bound) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, bound, [&] { return reports.size() >= count; });
        return std::exchange(reports, {});
    }
};

}  // namespace qk::keylock::test
