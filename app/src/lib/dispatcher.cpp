/*
 * Holds the table of page commands and runs them. Each entry is built by command() from a body and
 * its declared arguments. Its runner reads the arguments by key in declaration order and rejects
 * with the first failure's text; otherwise it calls the body with the converted values and
 * resolves or rejects with the reply. read_command_args uses the same readers to check arguments
 * without running the body. dispatch_command finds a name in the table, runs sync commands on the
 * calling thread and hands async ones whole to the app's task pool.
 */
#include "lib/dispatcher.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "lib/app_state.h"
#include "lib/command_args.h"
#include "lib/launch.h"
#include "lib/session.h"
#include "lib/status_commands.h"
#include "shell/island_prefs.h"
#include "shell/islands.h"
#include "shell/panel.h"
#include "shell/welcome.h"
#include "updates/updates.h"

namespace qk::app {

namespace {

using runtime::App;
using runtime::CommandRequest;
using runtime::Json;
using runtime::Responder;

// What a body answers: the reply, or the text the page's promise is rejected with.
using Reply = runtime::Result<Json>;

// Commands with nothing to return answer JSON null.
Reply null_reply() { return Json(nullptr); }

// A failed status becomes a rejection with its text; success becomes a null reply.
Reply from_status(const runtime::Status& status) {
    if (!status) return runtime::fail(status.error());
    return null_reply();
}

// One page argument: its key, and its type as the reader that converts it.
template <class Reader>
struct Arg {
    // Only the key is stored; the reader type is the template parameter, which inside these
    // templates hides the std::function alias named Reader.
    std::string_view key;
};
template <class Reader>
constexpr Arg<Reader> arg(std::string_view key) {
    return Arg<Reader>{key};
}

using Runner = std::function<void(const App&, const CommandRequest&, const Responder&)>;

using Reader = std::function<std::optional<std::string>(const CommandRequest&)>;

struct Command {
    std::string_view name;
    // Decides whether dispatch_command runs the command on the calling thread or spawns it as a
    // task.
    Runs runs;
    Runner run;
    Reader read;  // the arguments alone, as `run` reads them
};

template <class Reader, class Slot>
bool read_into(const CommandArgs& args, std::string_view key, Slot& slot, std::optional<std::string>& failed) {
    // On failure this already holds the full "invalid args ..." text, ready for the page.
    auto value = args.read<Reader>(key);
    if (!value) {
        failed = value.error();
        return false;
    }
    slot = std::move(*value);
    return true;
}

// Reads the arguments in their order into `values`; the first that fails ends the
// reading with its text.
template <class... Readers, std::size_t... I>
std::optional<std::string> read_args(const std::array<std::string_view, sizeof...(Readers)>& keys,
                                     std::index_sequence<I...>, const CommandRequest& request,
                                     std::tuple<std::optional<typename Readers::Value>...>& values) {
    const CommandArgs args(request);
    std::optional<std::string> failed;
    // The fold stops at the first failure; its text is in `failed`.
    (void)(read_into<Readers>(args, keys[I], std::get<I>(values), failed) && ...);
    // None means every slot in `values` has been filled.
    return failed;
}

// A failed argument ends the request with its text and the body is not called.
// Otherwise the body's reply or rejection is sent.
template <class... Readers, class Body, std::size_t... I>
void run_command(const Body& body, const std::array<std::string_view, sizeof...(Readers)>& keys,
                 std::index_sequence<I...> order, const App& app, const CommandRequest& request,
                 const Responder& out) {
    std::tuple<std::optional<typename Readers::Value>...> values;
    if (auto failed = read_args<Readers...>(keys, order, request, values)) {
        out.reject(*failed);
        return;
    }
    // Every optional holds a value here because no read failed; the values are moved into the body
    // in declaration order.
    Reply reply = body(app, std::move(*std::get<I>(values))...);
    if (reply) {
        out.resolve(std::move(*reply));
    } else {
        out.reject(reply.error());
    }
}

template <class Body, class... Readers>
Command command(std::string_view name, Runs runs, Body body, Arg<Readers>... declared) {
    // The key order must match the order of the body's parameters after the App.
    const std::array<std::string_view, sizeof...(Readers)> keys{declared.key...};
    // The lambda captures the body and the keys by value, so the runner outlives this call.
    Runner run = [body, keys](const App& app, const CommandRequest& request, const Responder& out) {
        run_command<Readers...>(body, keys, std::index_sequence_for<Readers...>{}, app, request, out);
    };
    // Reads into a throwaway tuple and keeps only the failure text.
    Reader read = [keys](const CommandRequest& request) {
        std::tuple<std::optional<typename Readers::Value>...> values;
        return read_args<Readers...>(keys, std::index_sequence_for<Readers...>{}, request, values);
    };
    return Command{name, runs, std::move(run), std::move(read)};
}

AppState& session_state(const App& app) { return app.state<AppState>(); }

const std::vector<Command>& commands() {
    using namespace args;
    // Built on the first call; a function-local static is initialized once, even with concurrent
    // callers.
    static const std::vector<Command> table = {
        command("unlock", Runs::sync, [](const App& app) {
            unlock(app);
            return null_reply();
        }),
        command("quit_app", Runs::sync, [](const App& app) {
            quit_app(app);
            return null_reply();
        }),
        command("get_state", Runs::sync,
                [](const App& app) -> Reply { return lock_state_value(get_state(session_state(app))); }),
        command(
            "set_prefs", Runs::sync,
            [](const App& app, std::vector<std::string> device_ids, bool cover_screen,
               std::optional<std::uint64_t> duration_secs) {
                set_prefs(session_state(app), std::move(device_ids), cover_screen, duration_secs);
                return null_reply();
            },
            arg<TextList>("deviceIds"), arg<Bool>("coverScreen"), arg<OptionalUnsigned>("durationSecs")),
        command(
            "fit_panel", Runs::sync,
            [](const App& app, double height) {
                fit_panel(app, height);
                return null_reply();
            },
            arg<Number>("height")),
        command(
            "start_lock", Runs::sync,
            [](const App& app, std::optional<std::uint64_t> duration_secs, std::uint64_t arm_delay_ms,
               std::vector<std::string> device_ids, std::optional<bool> cover_screen) -> Reply {
                // An absent coverScreen means false; a failure from begin_lock becomes the
                // rejection text, otherwise the reply is the new lock state.
                auto begun = begin_lock(app, duration_secs, arm_delay_ms, std::move(device_ids),
                                        cover_screen.value_or(false));
                if (!begun) return runtime::fail(begun.error());
                return lock_state_value(*begun);
            },
            arg<OptionalUnsigned>("durationSecs"), arg<Unsigned>("armDelayMs"), arg<TextList>("deviceIds"),
            arg<OptionalBool>("coverScreen")),
        command("hide_panel", Runs::sync, [](const App& app) {
            hide_panel(app);
            return null_reply();
        }),
        command("permissions", Runs::async,
                [](const App&) -> Reply { return permission_status_value(permissions()); }),
        command("launch_info", Runs::sync,
                [](const App& app) -> Reply { return launch_info_value(app.state<LaunchInfo>()); }),
        command("panel_layout", Runs::sync, [](const App&) -> Reply { return panel_layout_value(panel_layout()); }),
        command("get_autostart", Runs::sync, [](const App& app) -> Reply { return Json(get_autostart(app)); }),
        command(
            "set_autostart", Runs::sync,
            [](const App& app, bool enabled) -> Reply {
                // Replies with the autostart state that set_autostart reports afterwards.
                auto now = set_autostart(app, enabled);
                if (!now) return runtime::fail(now.error());
                return Json(*now);
            },
            arg<Bool>("enabled")),
        command(
            "refresh_system", Runs::async,
            [](const App& app, bool thorough) -> Reply { return system_snapshot_value(refresh_system(app, thorough)); },
            arg<Bool>("thorough")),
        command("list_keyboards", Runs::async,
                [](const App&) -> Reply { return keyboards_value(list_keyboards()); }),
        command("install_helper", Runs::async, [](const App&) { return from_status(install_helper()); }),
        command("preview_island", Runs::sync, [](const App& app) {
            preview_island(app);
            return null_reply();
        }),
        command("finish_welcome", Runs::sync, [](const App& app) {
            finish_welcome(app);
            return null_reply();
        }),
        command("install_update", Runs::async, [](const App& app) { return from_status(install_update(app)); }),
        command("get_auto_detect", Runs::sync,
                [](const App& app) -> Reply { return auto_detect_status_value(get_auto_detect(app)); }),
        command(
            "set_auto_detect", Runs::async,
            [](const App& app, bool enabled) -> Reply {
                return auto_detect_status_value(set_auto_detect(app, enabled));
            },
            arg<Bool>("enabled")),
        command("uninstall_helper", Runs::async, [](const App&) { return from_status(uninstall_helper()); }),
        command("get_island_prefs", Runs::sync,
                [](const App&) -> Reply { return island_prefs_value(current_island_prefs()); }),
        command(
            "set_island_prefs", Runs::sync,
            [](const App& app, IslandPrefs prefs) {
                set_island_prefs(app, prefs);
                return null_reply();
            },
            arg<Island>("prefs")),
        command("check_for_update", Runs::async,
                [](const App& app) -> Reply {
                    // An error rejects, no update replies null, and a found update replies with
                    // its info.
                    auto found = check_for_update(app);
                    if (!found) return runtime::fail(found.error());
                    if (!*found) return null_reply();
                    return update_info_value(**found);
                }),
        command("island_previewing", Runs::sync, [](const App&) -> Reply { return Json(ISLAND_PREVIEWING.load()); }),
        // Nothing to ask for and no helper settings on this system.
        command("request_permissions", Runs::sync, [](const App&) { return null_reply(); }),
        command("open_helper_settings", Runs::sync, [](const App&) { return null_reply(); }),
        command("request_helper_access", Runs::async, [](const App&) {
            request_helper_access();
            return null_reply();
        }),
        // "Later" on the update card.
        command(
            "put_off_update", Runs::sync,
            [](const App&, std::string version) {
                put_off_update(version);
                return null_reply();
            },
            arg<Text>("version")),
    };
    return table;
}

// Linear search in table order; the first entry with that name wins.
const Command* find_command(std::string_view name) {
    for (const Command& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace

std::vector<CommandName> command_names() {
    std::vector<CommandName> out;
    // In table order, with each command's sync or async mode.
    for (const Command& c : commands()) out.push_back(CommandName{c.name, c.runs});
    return out;
}

std::optional<std::string> read_command_args(const CommandRequest& request) {
    const Command* found = find_command(request.name);
    // An unknown name is reported as this text, not as an absent result.
    if (!found) return "no command `" + request.name + "`";
    // None when every declared argument reads.
    return found->read(request);
}

bool dispatch_command(const App& app, CommandRequest request, Responder responder) {
    const Command* found = find_command(request.name);
    // False leaves a name that is not in the table to the caller.
    if (!found) return false;
    if (found->runs == Runs::sync) {
        // A sync command reads its arguments and replies on the calling thread before this
        // returns.
        found->run(app, request, responder);
        return true;
    }
    // Handed over whole, before any argument is read: its argument errors come from the
    // task. A pool that has stopped drops the task, and with it the responder, which then
    // rejects the request itself.
    app.spawn([found, app, request = std::move(request), responder = std::move(responder)] {
        found->run(app, request, responder);
    });
    return true;
}

}  // namespace qk::app
