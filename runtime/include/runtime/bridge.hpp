#pragma once
// The command bridge's routing, shared by every runtime implementation: a request whose
// name starts with "plugin:" is a built-in command, checked against the GrantTable and
// answered by the runtime; any other name goes to the program's dispatcher.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/command.hpp"
#include "runtime/port.hpp"

namespace qk::runtime {

// Reads the text a page posts on the command channel: an object with the command's name
// under "cmd" and either its arguments under "args" (an empty object when absent) or raw
// bytes under "bytes" (an array of numbers: one that is not a whole non-negative number
// counts as 0, a larger one than 255 keeps its low eight bits). Nothing when the text is not such an object: the page is then answered
// "malformed command message". `window_label` and `local_origin` are the runtime's own
// knowledge of the calling view.
std::optional<CommandRequest> read_page_message(std::string_view text, std::string window_label, bool local_origin);

// Call on the event-loop thread with each request a page makes. Always answers the
// responder, now or later (the dispatcher may answer from a worker).
void route_command(Runtime& runtime, const Dispatcher& dispatcher, CommandRequest request,
                   Responder responder);

// Built-in names: "plugin:<group>|<command>".
bool is_builtin_command(std::string_view name);

// Text for a program command nobody handles.
std::string not_found_text(std::string_view name);

}  // namespace qk::runtime
