// A covered lock on two monitors, run by the lock session on the real runtime with the
// real X11 keyboard grab, living through the death of its web content process: the
// overlays load again and show the lock, keys are still swallowed, and Ctrl+Alt+U still
// ends it. Runs on the two-monitor display the gtk tier names in QK_TEST_DUAL_DISPLAY.
//
// The pages here are small stand-ins that start the way the program's pages do: they
// listen to "lock-state", then ask `get_state`, and colour themselves by the phase.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "config/app_config.hpp"
#include "fixture.hpp"
#include "lib/app_state.h"
#include "lib/session.h"
#include "runtime/assets.hpp"
#include "runtime/gtk.hpp"
#include "shell/panel.h"
#include "x_tools.hpp"

// Key presses through XTEST; Xlib names a type Status, which the runtime also does.
#include "fake_keys.h"
#undef Status

namespace qk::app::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;
using runtime::gtk::testing::eventually;

const char* const kPage = R"QK(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/assets/look.css"><script type="module" src="/assets/page.js"></script></head>
<body><main id="phase">none</main></body></html>)QK";

const char* const kLook = R"QK(html, body { margin: 0; height: 100%; background: rgb(250, 250, 250); font: 40px sans-serif; }
body[data-phase="locked"] { background: rgb(150, 20, 40); color: white; }
main { padding: 40px; })QK";

const char* const kPageJs = R"QK(const rt = window.__QK_RUNTIME__;
const show = (s) => { document.body.dataset.phase = s.phase; document.getElementById('phase').textContent = s.phase; };
rt.listen('lock-state', (e) => show(e.payload)).then(() => rt.invoke('get_state', {})).then(show);
)QK";

const xt::Pixel kLocked{150, 20, 40};

// What the pages asked for, by window.
struct Asked {
    std::mutex m;
    std::map<std::string, int> get_state;
    int count(const std::string& label) {
        std::lock_guard lock(m);
        return get_state[label];
    }
};

struct Program {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<Asked> asked = std::make_shared<Asked>();
    std::shared_ptr<runtime::gtk::Gtk> gtk;
    std::filesystem::path home;  // per-user folders
};

Program& program() {
    static Program* p = [] {
        auto* made = new Program;
        runtime::AssetTable pages = runtime::make_asset_table({{"/index.html", kPage},
                                                               {"/overlay.html", kPage},
                                                               {"/island.html", kPage},
                                                               {"/assets/look.css", kLook},
                                                               {"/assets/page.js", kPageJs}});
        auto config = config::build_app_config(std::move(pages));
        if (!config) {
            std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
            std::abort();
        }
        runtime::AppBuilder b;
        b.manage(made->state);
        // The two commands the stand-in pages send, with the session's own bodies.
        b.dispatcher = [state = made->state, asked = made->asked](const runtime::CommandRequest& r, runtime::Responder out) {
            if (r.name == "get_state") {
                {
                    std::lock_guard lock(asked->m);
                    ++asked->get_state[r.window_label];
                }
                out.resolve(lock_state_value(get_state(*state)));
                return true;
            }
            return false;
        };
        // As start-up leaves things: the tray icon and the hidden panel.
        b.setup = [](runtime::App app) -> runtime::Status {
            runtime::TrayBuilder tray;
            tray.id = "main";
            tray.icon = tray_icon_image(false);
            tray.tooltip = std::string(tray_tooltip(LockPhase::idle));
            if (auto built = app.build_tray(std::move(tray)); !built) return built;
            return create_panel_window(app);
        };
        std::string tmpl = (std::filesystem::temp_directory_path() / "qk-covered-lock.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        made->home = tmpl;
        runtime::gtk::Options o;
        o.config_home = made->home / "config";
        o.data_home = made->home / "data";
        o.exit_when_last_window_closes = false;
        auto g = runtime::gtk::Gtk::start(std::move(b), std::move(*config), o);
        if (!g) {
            std::fprintf(stderr, "the GTK runtime did not start: %s\n", g.error().c_str());
            std::abort();
        }
        made->gtk = *g;
        return made;
    }();
    return *p;
}

LockState state_now() { return get_state(*program().state); }

bool overlays_show_the_lock(xt::Shot& shot) {
    shot = xt::grab_screen();
    // Away from the text, on each monitor: 1280 x 800 at the left, 1024 x 768 at its right.
    return xt::near(shot.at(640, 600), kLocked) && xt::near(shot.at(1280 + 512, 600), kLocked);
}

TEST(CoveredLock, SurvivesItsWebProcessAndStillEndsByTheChord) {
    runtime::App app = program().gtk->app();
    ASSERT_TRUE(eventually([&] { return program().gtk->has_window("main"); }));

    auto started = begin_lock(app, std::nullopt, 0, {}, true);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(eventually([] { return state_now().phase == LockPhase::locked; })) << "the lock never engaged";
    ASSERT_TRUE(eventually([&] { return program().gtk->has_window("overlay-0") && program().gtk->has_window("overlay-1"); }));
    xt::Shot shot;
    ASSERT_TRUE(eventually([&] { return overlays_show_the_lock(shot); }, 20s)) << "overlays never showed the lock";
    const int asked_before = program().asked->count("overlay-1");
    ASSERT_GE(asked_before, 1);

    auto processes = runtime::gtk::testing::web_content_processes();
    ASSERT_EQ(processes.size(), 1u) << "the panel and both overlays share one web process";
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    // The overlays come back, each from a fresh page that asked for the state.
    bool asked_again = eventually([&] {
        return program().asked->count("overlay-0") > asked_before && program().asked->count("overlay-1") > asked_before;
    }, 20s);
    bool shown = eventually([&] { return overlays_show_the_lock(shot); }, 20s);
    std::string err = ::testing::internal::GetCapturedStderr();
    xt::save_png(shot, runtime::gtk::testing::artifacts_dir() / "covered-lock-after-web-process-killed.png");
    ASSERT_TRUE(asked_again) << "overlay-0 " << program().asked->count("overlay-0") << ", overlay-1 "
                             << program().asked->count("overlay-1");
    EXPECT_TRUE(shown) << "the overlays did not show the lock again";
    EXPECT_NE(err.find("the web content process crashed: the pages were reloaded\n"), std::string::npos) << err;
    for (const char* label : {"overlay-0", "overlay-1"}) {
        auto phase = program().gtk->evaluate(label, "return document.body.dataset.phase ?? null;");
        EXPECT_EQ(phase.value_or(runtime::Json("failed")), "locked") << label;
    }
    EXPECT_EQ(runtime::gtk::testing::web_content_processes().size(), 1u);

    // The lock never stopped: keys are still swallowed and counted.
    EXPECT_EQ(state_now().phase, LockPhase::locked);
    const auto keys = state_now().keys_ignored;
    ASSERT_TRUE(keylock::test::fake_keys(keylock::test::tap({}, "a")));
    EXPECT_TRUE(eventually([&] { return state_now().keys_ignored == keys + 1; }));

    // And the chord ends it: the overlays go, the keyboard comes back.
    ASSERT_TRUE(keylock::test::fake_keys(keylock::test::tap({"Control_L", "Alt_L"}, "u")));
    EXPECT_TRUE(eventually([] { return state_now().phase == LockPhase::idle; })) << "Ctrl+Alt+U did not end the lock";
    EXPECT_TRUE(eventually([&] { return !program().gtk->has_window("overlay-0") && !program().gtk->has_window("overlay-1"); }));
    EXPECT_EQ(state_now().keys_ignored, keys + 1) << "the chord is not counted";
    EXPECT_FALSE(state_now().error.has_value());
}

}  // namespace
}  // namespace qk::app::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* dual = std::getenv("QK_TEST_DUAL_DISPLAY");
    if (!dual || !*dual) {
        std::fprintf(stderr, "QK_TEST_DUAL_DISPLAY must name a two-monitor X display (scripts/tiers/50-gtk.sh starts one)\n");
        return 1;
    }
    setenv("DISPLAY", dual, 1);
    int failed = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(qk::app::testing::program().home, ec);
    // Detached program threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(failed);
}
