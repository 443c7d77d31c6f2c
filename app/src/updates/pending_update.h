#pragma once
// The update found by the last check that did not fail. Written only by run_update_check
// (the whole content, also to empty it) and emptied by install_update, which takes the
// content out (and puts it back when a lock began while it downloaded, unless a check
// has written the slot since). The lock is held for that swap, take or return, with the
// "update-available" that tells of what was written (emitting queues it and never waits,
// so the events leave in the order of the writes), to read the update for a page that
// begins to listen, and to mark it put off; never while the feed is asked or a download
// runs.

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
    // The user put the update off ("Later"): a page that begins to listen is not told of it
    // again. Whatever writes the slot, a check or an install giving its update back, clears
    // it, and the pages are told of what it wrote.
    bool put_off = false;
};

extern PendingUpdate& PENDING_UPDATE;

}  // namespace qk::app
