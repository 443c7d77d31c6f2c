/*
 * Gives each command one answer. Every copy of a Responder shares one Slot, and the first resolve
 * or reject to flip its atomic answered flag delivers the outcome; any later call returns false
 * and delivers nothing. If the last copy goes away unanswered, the Slot's destructor sends a
 * rejection naming the command.
 */
#include <atomic>

#include "runtime/command.hpp"

namespace qk::runtime {

struct Responder::Slot {
    std::string name;
    Deliver deliver;
    std::atomic<bool> answered{false};

    ~Slot() {
        // The last copy went away unanswered: tell the page instead of leaving its
        // promise pending for ever.
        if (!answered.exchange(true) && deliver) deliver(CommandOutcome{false, nullptr, unanswered_text(name)});
    }
};

std::string unanswered_text(const std::string& command_name) {
    return "Command " + command_name + " ended without a reply";
}

Responder::Responder(std::string name, Deliver deliver) : slot_(std::make_shared<Slot>()) {
    slot_->name = std::move(name);
    slot_->deliver = std::move(deliver);
}

bool Responder::resolve(Json reply) const {
    // exchange tests and claims the flag in one step, so two threads answering at once cannot both
    // deliver.
    if (slot_->answered.exchange(true)) return false;
    if (slot_->deliver) slot_->deliver(CommandOutcome{true, std::move(reply), {}});
    return true;
}

bool Responder::reject(std::string text) const {
    if (slot_->answered.exchange(true)) return false;
    if (slot_->deliver) slot_->deliver(CommandOutcome{false, nullptr, std::move(text)});
    return true;
}

bool Responder::answered() const { return slot_->answered.load(); }

}  // namespace qk::runtime
