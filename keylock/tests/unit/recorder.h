#pragma once
// Collects what the hook reports, from the hook thread, for the test thread to read.

#include <mutex>
#include <vector>

#include "../key_report_print.h"
#include "keylock/hook.h"

namespace qk::keylock::test {

inline KeyReport key(const char* label) { return KeyReport{KeyReport::Key{label}}; }
inline KeyReport chord() { return KeyReport{KeyReport::UnlockChord{}}; }

struct Recorder {
    std::mutex mutex;
    std::vector<KeyReport> reports;

    KeyCallback callback() {
        return make_key_callback([this](KeyReport report) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(report));
        });
    }
    std::vector<KeyReport> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }
};

}  // namespace qk::keylock::test
