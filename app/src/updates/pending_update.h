#pragma once
// The update found by the last check that did not fail. Written only by run_update_check
// (the whole content, also to empty it) and emptied by install_update, which takes the
// content out; the lock is held only for that swap or take, never while the feed is
// asked.

#include <mutex>
#include <optional>

#include "updates/updater/updater.h"

namespace qk::app {

struct PendingUpdate {
    std::mutex mutex;
    std::optional<updater::FoundUpdate> update;
};

extern PendingUpdate& PENDING_UPDATE;

}  // namespace qk::app
