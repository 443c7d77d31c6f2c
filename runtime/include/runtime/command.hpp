#pragma once
// The command bridge between a page and the native side. A page's call arrives as a
// CommandRequest with a Responder; the responder takes exactly one outcome, from any
// thread, so an asynchronous command can answer from a worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/json.hpp"

namespace qk::runtime {

struct CommandRequest {
    std::string window_label;  // the calling window (its web view has the same label)
    std::string name;          // e.g. "start_lock", or "plugin:window|start_dragging"
    Json args = Json::object();
    // The page sent raw bytes instead of JSON; commands that read keys reject that.
    bool bytes_payload = false;
    // The page was served from the program's own embedded front-end. Calls from any
    // other origin are refused before they reach a command.
    bool local_origin = true;
};

// The one outcome of a request: a reply, or a rejection text (sent to the page as a
// JSON string).
struct CommandOutcome {
    bool ok = false;
    Json reply;          // when ok
    std::string error;   // when not ok
};

// Takes exactly one outcome. Copies share one slot: the first resolve or reject wins,
// later ones are ignored. When the last copy goes away unanswered the request is
// rejected, so a page never waits for ever.
class Responder {
public:
    using Deliver = std::function<void(CommandOutcome)>;

    // `deliver` is called once, on the thread that answers; the runtime passes on the
    // outcome from there (the GTK runtime forwards it to its loop thread).
    // `name` is used for the text of a request dropped unanswered.
    Responder(std::string name, Deliver deliver);

    // Both return false when the request was already answered.
    bool resolve(Json reply) const;
    bool reject(std::string text) const;
    bool answered() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// Text given to a page whose request was dropped without an answer.
std::string unanswered_text(const std::string& command_name);

// The program's dispatcher, called on the event-loop thread for every request whose name
// is not a built-in command. Returns false when it does not know the name, having done
// nothing with the request; the runtime then rejects it with "Command {name} not found".
using Dispatcher = std::function<bool(CommandRequest, Responder)>;

}  // namespace qk::runtime
