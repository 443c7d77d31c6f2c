// Holds a keyboard lock in a process of its own until it is killed, printing "locked"
// and then one line per report ("key A", "chord"), or "error: ..." when the lock fails.

#include <chrono>
#include <cstdio>
#include <thread>

#include "keylock/keylock.h"

int main() {
    using namespace qk::keylock;
    auto started = start_hook({}, make_key_callback([](KeyReport report) {
        if (auto* key = std::get_if<KeyReport::Key>(&report.value)) {
            std::printf("key %s\n", key->label.c_str());
        } else {
            std::printf("chord\n");
        }
        std::fflush(stdout);
    }));
    if (!started.ok()) {
        std::printf("error: %s\n", keylock_error_text(started.error()).c_str());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
