#pragma once
// The update found by the last check that did not fail. Written only by run_update_check
// (the whole content, also to empty it) and emptied by install_update, which takes the
// content out (and puts it back when a lock began while it downloaded, unless a check
// has written the slot since); the lock is held only for that swap, take or return,
// never while the feed is asked.

#include <cstdint>
#include <mutex>
#include <optional>

#include "updates/updater/updater.h"

namespace qk::app {

struct PendingUpdate {
    std::mutex mutex;
    std::optional<updater::FoundUpdate> update;
    // How many checks have written the slot: an install that gives its update back can
    // tell whether a newer answer of the feed is there.
    std::uint64_t checks = 0;
};

extern PendingUpdate& PENDING_UPDATE;

}  // namespace qk::app
