/*
 * Carries a single report from the hook thread to start_hook. Both ends share one StartState. send
 * succeeds once, and only while the receiver is open; receive_until waits for a report, the
 * sender's end or the deadline, then closes the receiver.
 */
#include <condition_variable>

#include "keylock/hook_thread.h"

namespace qk::keylock {

namespace detail {
struct StartState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<StartReport> report;
    bool sender_closed = false;
    bool receiver_closed = false;
};
}  // namespace detail

std::pair<StartSender, StartReceiver> start_channel() {
    auto state = std::make_shared<detail::StartState>();
    return {StartSender(state), StartReceiver(state)};
}

// Wakes a waiting receiver at once, so a hook thread that ends without sending makes receive_until
// return nothing before its deadline.
StartSender::~StartSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
    state_->arrived.notify_all();
}

bool StartSender::send(StartReport report) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    // A second report, or one sent after the receiver gave up, is refused with false.
    if (state_->receiver_closed || state_->report) return false;
    state_->report = std::move(report);
    state_->arrived.notify_all();
    return true;
}

StartReceiver::~StartReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
}

std::optional<StartReport> StartReceiver::receive_until(WaitClock& clock, WaitClock::TimePoint deadline) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    clock.wait_until(lock, state_->arrived, deadline, [&] { return state_->report || state_->sender_closed; });
    // Deciding and closing under one lock: a report either arrived in time or its
    // sender learns that nobody took it.
    state_->receiver_closed = true;
    return std::exchange(state_->report, std::nullopt);
}

}  // namespace qk::keylock
