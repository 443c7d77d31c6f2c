#pragma once
// The command bridge's routing, shared by every runtime implementation: a request whose
// name starts with "plugin:" is a built-in command, checked against the GrantTable and
// answered by the runtime; any other name goes to the program's dispatcher.

#include "runtime/command.hpp"
#include "runtime/port.hpp"

namespace qk::runtime {

// Call on the event-loop thread with each request a page makes. Always answers the
// responder, now or later (the dispatcher may answer from a worker).
void route_command(Runtime& runtime, const Dispatcher& dispatcher, CommandRequest request,
                   Responder responder);

// Built-in names: "plugin:<group>|<command>".
bool is_builtin_command(std::string_view name);

// Text for a program command nobody handles.
std::string not_found_text(std::string_view name);

}  // namespace qk::runtime
