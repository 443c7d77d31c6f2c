// A covered lock on two monitors, run by the program as start-up builds it (its
// dispatcher, its embedded pages, its panel and tray) on the real runtime with the real
// X11 keyboard grab, living through the death of its web content process: the overlays
// load again and show the lock, keys are still swallowed, and Ctrl+Alt+U still ends it.
// Runs on the two-monitor display the gtk tier names in QK_TEST_DUAL_DISPLAY.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "fixture.hpp"
#include "lib/app_state.h"
#include "lib/session.h"
#include "program_in_process.hpp"
#include "x_tools.hpp"

// Key presses through XTEST; Xlib names a type Status, which the runtime also does.
#include "fake_keys.h"
#undef Status

namespace qk::app::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;
using runtime::gtk::testing::eventually;

ProgramInProcess& program() {
    static ProgramInProcess* p = new ProgramInProcess(start_program_at_login("qk-covered-lock"));
    return *p;
}

runtime::gtk::Gtk& gtk() { return *program().gtk; }
LockState state_now() { return get_state(gtk().app().state<AppState>()); }

// What an overlay page shows: its clock, and the keys of the way out.
runtime::Json shown(const std::string& label) {
    auto r = gtk().evaluate(label,
                            "return [document.getElementById('time').textContent,"
                            " [...document.querySelectorAll('#escape-keys kbd')].map((k) => k.textContent).join('+')];");
    return r.ok() ? *r : runtime::Json(r.error());
}
// The colour an overlay page fills itself with, as the page computed it.
std::optional<xt::Pixel> page_surface(const std::string& label) {
    auto r = gtk().evaluate(label,
                            "const m = getComputedStyle(document.querySelector('.qk-overlay')).backgroundColor"
                            ".match(/\\d+/g); return m ? m.slice(0, 3).map(Number) : null;");
    if (!r.ok() || !r->is_array() || r->size() != 3) return std::nullopt;
    return xt::Pixel{(*r)[0].get<std::uint8_t>(), (*r)[1].get<std::uint8_t>(), (*r)[2].get<std::uint8_t>()};
}
// A running clock of a lock of ten minutes, and Ctrl+Alt+U.
bool shows_the_lock(const std::string& label) {
    runtime::Json s = shown(label);
    return s.is_array() && s[0].is_string() && std::regex_match(s[0].get<std::string>(), std::regex("(10|[0-9]):[0-5][0-9]")) &&
           s[1] == "Ctrl+Alt+U";
}

TEST(CoveredLock, SurvivesItsWebProcessAndStillEndsByTheChord) {
    runtime::App app = gtk().app();
    ASSERT_TRUE(eventually([] { return gtk().has_window("main"); }));

    auto started = begin_lock(app, 600, 0, {}, true);
    ASSERT_TRUE(started.ok()) << started.error();
    LockState seen;
    ASSERT_TRUE(eventually([&] { return (seen = state_now()).phase == LockPhase::locked; }))
        << "the lock never engaged: " << lock_state_json(seen);
    ASSERT_TRUE(eventually([] { return gtk().has_window("overlay-0") && gtk().has_window("overlay-1"); }));
    for (const char* label : {"overlay-0", "overlay-1"})
        ASSERT_TRUE(eventually([&] { return shows_the_lock(label); }, 20s)) << label << " " << shown(label).dump();
    for (const char* label : {"overlay-0", "overlay-1"})
        ASSERT_TRUE(gtk().evaluate(label, "window.__before = true; return true;").ok());

    auto processes = runtime::gtk::testing::web_content_processes();
    ASSERT_EQ(processes.size(), 1u) << "the panel and both overlays share one web process";
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    // Fresh pages, each of which asked for the state and shows the lock again.
    auto fresh_and_locked = [](const char* label) {
        auto before = gtk().evaluate(label, "return window.__before ?? null;");
        return before.ok() && before->is_null() && shows_the_lock(label);
    };
    bool back = eventually([&] { return fresh_and_locked("overlay-0") && fresh_and_locked("overlay-1"); }, 30s);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << "overlay-0 " << shown("overlay-0").dump() << ", overlay-1 " << shown("overlay-1").dump();
    // One line for all the pages, not one per page.
    const std::string said = "the web content process crashed: the pages were reloaded\n";
    const auto first = err.find(said);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
    EXPECT_EQ(runtime::gtk::testing::web_content_processes().size(), 1u);
    // The lock never stopped: keys are still swallowed and counted.
    EXPECT_EQ(state_now().phase, LockPhase::locked);
    const auto keys = state_now().keys_ignored;
    ASSERT_TRUE(keylock::test::fake_keys(keylock::test::tap({}, "a")));
    EXPECT_TRUE(eventually([&] { return state_now().keys_ignored == keys + 1; }));

    // Both monitors are covered by the overlays' page: its own surface near the top left of
    // each. A fresh view shows the window's black, or its own white, until its page draws;
    // the desktop is grey. Each page first has a frame of its own put on screen (the second
    // animation frame comes once the first was shown), then the screen is read until it
    // shows the surface the page asked for, which none of those three colours is.
    const auto surface = page_surface("overlay-0");
    ASSERT_TRUE(surface) << "the overlay page has no surface colour";
    for (const xt::Pixel bare : {xt::Pixel{0, 0, 0}, xt::Pixel{255, 255, 255}, xt::Pixel{0x80, 0x80, 0x80}})
        ASSERT_FALSE(xt::near(*surface, bare, 12)) << "the page's surface cannot be told from a window it never drew";
    for (const char* label : {"overlay-0", "overlay-1"}) {
        EXPECT_EQ(page_surface(label), surface) << label;
        ASSERT_TRUE(gtk().evaluate(label, "return new Promise((done) =>"
                                          " requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
                        .ok());
    }
    xt::Shot shot;
    const bool drawn = eventually([&] {
        shot = xt::grab_screen();
        return xt::near(shot.at(60, 60), *surface, 4) && xt::near(shot.at(1280 + 60, 60), *surface, 4);
    });
    xt::save_png(shot, runtime::gtk::testing::artifacts_dir() / "covered-lock-after-web-process-killed.png");
    EXPECT_TRUE(drawn) << "the pages' surface never showed on both monitors (see covered-lock-after-web-process-killed.png)";

    // And the chord ends it: the overlays go, the keyboard comes back.
    ASSERT_TRUE(keylock::test::fake_keys(keylock::test::tap({"Control_L", "Alt_L"}, "u")));
    EXPECT_TRUE(eventually([] { return state_now().phase == LockPhase::idle; })) << "Ctrl+Alt+U did not end the lock";
    EXPECT_TRUE(eventually([] { return !gtk().has_window("overlay-0") && !gtk().has_window("overlay-1"); }));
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
