#pragma once
// The one door from the pages to the native side: the 29 commands by name. Twenty run
// to completion on the event-loop thread; nine are handed whole to the worker pool and
// read their arguments there. Every other name is left to the runtime ("Command {name}
// not found").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/command.hpp"

namespace qk::app {

enum class Runs { sync, async };

// The names and where each runs, in the table's order.
struct CommandName {
    std::string_view name;
    Runs runs;
};
std::vector<CommandName> command_names();

// True when `request` names one of the commands: its synchronous reply has been given,
// or its task has been started. False, with the request untouched, for any other name.
// The arguments of `request` read as its command's body would get them, the body not
// run: nothing when they all read, else the text the page would be rejected with.
// For checking the readers alone; a name that is not a command is named as such.
std::optional<std::string> read_command_args(const runtime::CommandRequest& request);

bool dispatch_command(const runtime::App& app, runtime::CommandRequest request, runtime::Responder responder);

}  // namespace qk::app
