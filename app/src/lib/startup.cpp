#include "lib/startup.h"

#include <memory>
#include <mutex>
#include <string>

#include "lib/app_state.h"
#include "lib/auto_detect.h"
#include "lib/dispatcher.h"
#include "lib/launch.h"
#include "lib/system_status.h"
#include "shell/island_prefs.h"
#include "shell/panel.h"
#include "shell/tray.h"
#include "shell/welcome.h"
#include "updates/updates.h"

namespace qk::app {

using runtime::App;

BackgroundThreads background_threads() {
    return BackgroundThreads{
        [](const App& app) { start_update_checker(app); },
        [](const App& app) { start_system_watcher(app); },
    };
}

runtime::AppBuilder quellkey_builder(BackgroundThreads threads) {
    runtime::AppBuilder builder;
    builder.autostart_args = {std::string(AUTOSTART_ARG)};
    builder.manage(std::make_shared<AppState>());
    // The runtime keeps the dispatcher for its whole life, so the dispatcher must not keep
    // the runtime alive: it holds the application weakly, filled in by the start-up hook,
    // which runs before any page can send a command.
    auto application = std::make_shared<runtime::WeakApp>();
    builder.setup = [application, threads = std::move(threads)](App app) -> runtime::Status {
        *application = runtime::WeakApp(app);
        return prepare_app(app, threads);
    };
    builder.dispatcher = [application](runtime::CommandRequest request, runtime::Responder responder) {
        std::optional<App> app = application->lock();
        if (!app) return false;
        return dispatch_command(*app, std::move(request), std::move(responder));
    };
    builder.on_page_listen = [](const runtime::Window& window, std::string_view event) { tell_waiting_update(window, event); };
    return builder;
}

runtime::Status prepare_app(const App& app, const BackgroundThreads& threads) {
    load_island_prefs(app);
    const bool detect_cleaning = read_auto_detect_pref(app);
    {
        AppState& state = app.state<AppState>();
        std::lock_guard lock(state.mutex);
        state.record.auto_detect_enabled = detect_cleaning;
    }
    if (auto built = create_panel_window(app); !built) return built;
    if (auto built = build_tray(app); !built) return built;

    const bool welcomed = is_welcomed(app);
    const bool at_login = launched_at_login(app.process_args());
    app.manage(std::make_shared<LaunchInfo>(LaunchInfo{!welcomed, at_login}));

    if (welcomed && !at_login) {
        SHOW_PANEL_WHEN_READY.exchange(true);
    } else if (!welcomed && !at_login) {
        if (auto opened = open_welcome(app); !opened) return opened;
    }
    // At login nothing is shown; without the marker it stays missing, so the next start
    // that is not at login shows the tour.

    threads.update_checker(app);
    threads.system_watcher(app);
    return runtime::Status::success();
}

}  // namespace qk::app
