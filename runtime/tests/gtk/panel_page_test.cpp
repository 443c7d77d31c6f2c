// The built panel page in the real runtime, under the program's own configuration (its
// security policy, its window permissions and the embedded front-end): the page loads
// every resource it names, runs its whole start-up against answers shaped like the
// program's on Windows, and meets no refused resource and no script error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "fixture.hpp"
#include "runtime/gtk.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

struct Received {
    std::mutex m;
    std::vector<std::string> commands;
    std::vector<double> heights;
};

Received& received() {
    static Received r;
    return r;
}

Json windows_permissions() {
    return Json{{"platform", "windows"},     {"accessibility", "not-needed"}, {"inputMonitoring", "not-needed"},
                {"inputDevices", "not-needed"}, {"helper", "not-needed"},       {"secureInputHolder", nullptr},
                {"allGranted", true}};
}

// The panel's commands, answered as the program answers them on Windows.
bool panel_commands(CommandRequest r, Responder out) {
    {
        std::lock_guard lock(received().m);
        received().commands.push_back(r.name);
        if (r.name == "fit_panel") received().heights.push_back(r.args.value("height", 0.0));
    }
    const Json idle{{"phase", "idle"}, {"armingMsLeft", nullptr}, {"remainingMs", nullptr},
                    {"totalMs", nullptr}, {"keysIgnored", 0},     {"error", nullptr}};
    if (r.name == "get_autostart") return out.resolve(false), true;
    if (r.name == "get_island_prefs")
        return out.resolve(Json{{"width", nullptr}, {"radius", nullptr}, {"scale", nullptr}, {"layer", nullptr}}), true;
    if (r.name == "get_auto_detect")
        return out.resolve(Json{{"enabled", false}, {"supported", false}, {"running", false}, {"needsPermission", false}}),
               true;
    if (r.name == "refresh_system")
        return out.resolve(Json{{"permissions", windows_permissions()},
                                {"keyboards", Json::array({Json{{"id", "all"}, {"name", "All keyboards"}, {"kind", "all"}}})}}),
               true;
    if (r.name == "get_state") return out.resolve(idle), true;
    // A start at login: the page plays no launch sound on a machine that may have no audio.
    if (r.name == "launch_info") return out.resolve(Json{{"firstRun", false}, {"atLogin", true}}), true;
    if (r.name == "panel_layout")
        return out.resolve(Json{{"caret", nullptr}, {"room", 1032.0}, {"iconHidden", false}}), true;
    if (r.name == "set_prefs" || r.name == "fit_panel") return out.resolve(nullptr), true;
    return out.reject("Command " + r.name + " not found"), true;
}

// Notes, before any page script runs, every refusal of the policy, every resource that
// fails to load and every script error or unhandled rejection.
const char* const kProblemRecorder = R"QK(window.__problems = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__problems.push('refused by ' + e.violatedDirective + ': ' + e.blockedURI));
window.addEventListener('error', (e) => {
  const t = e.target;
  window.__problems.push(t && t !== window ? 'failed to load ' + (t.src || t.href) : 'script error: ' + e.message);
}, true);
window.addEventListener('unhandledrejection', (e) => window.__problems.push('unhandled rejection: ' + String(e.reason)));
)QK";

TEST(PanelPage, LoadsUnderThePolicyAndStartsWithoutARefusalOrAnError) {
    auto assets = qk::config::embedded_asset_table();
    ASSERT_TRUE(assets.entries.count("/index.html")) << "no front-end build was embedded: build frontend/ first (make build)";
    auto config = qk::config::build_app_config(std::move(assets));
    ASSERT_TRUE(config.ok()) << config.error();

    // Per-user folders of its own (the web storage included), gone with the test.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qk-panel-page.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path home = tmpl;
    struct Remove {
        std::filesystem::path dir;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove{home};
    Options o;
    o.config_home = home / "config";
    o.data_home = home / "data";
    o.exit_when_last_window_closes = false;
    AppBuilder builder;
    builder.dispatcher = panel_commands;
    auto started = Gtk::start(std::move(builder), *config, o);
    ASSERT_TRUE(started.ok()) << started.error();
    auto gtk = *started;

    // The panel window as the program builds it, shown so that the page lays out and paints.
    auto loaded = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    WindowBuilder b;
    b.label = "main";
    b.page = "index.html";
    b.title = "Quellkey";
    b.initialization_scripts = {kProblemRecorder, "window.__QK_SHELL = 'panel';"};
    b.inner_size = LogicalSize{380.0, 700.0};
    b.position = LogicalPosition{20.0, 20.0};
    b.decorations = false;
    b.transparent = true;
    b.resizable = false;
    b.shadow = false;
    b.on_page_load = [loaded, once](Window, const PageLoadEvent& e) {
        if (e.kind == PageLoadKind::finished) std::call_once(*once, [&] { loaded->set_value(); });
    };
    ASSERT_TRUE(gtk->build_window(std::move(b)).ok());
    ASSERT_EQ(loaded->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    Json page;
    ASSERT_TRUE(eventually(
        [&] {
            auto v = gtk->evaluate("main", "return document.documentElement.dataset.ready === 'true';");
            return v.ok() && *v == true;
        },
        std::chrono::seconds(20)))
        << "the panel's start-up did not finish";
    auto shown = gtk->evaluate("main", std::string(kFontsSettled) + R"QK(
const text = (id) => document.getElementById(id).innerText.replace(/\s+/g, ' ').trim();
return {
  problems: window.__problems,
  failedFonts: [...document.fonts].filter((f) => f.status === 'error').map((f) => f.family),
  shell: document.documentElement.dataset.shell,
  cardRadius: getComputedStyle(document.getElementById('app')).borderTopLeftRadius,
  status: text('status'),
  devices: text('devices'),
  footer: text('footer'),
  heading: document.getElementById('island-heading').textContent,
};)QK");
    ASSERT_TRUE(shown.ok()) << shown.error();
    page = *shown;
    EXPECT_EQ(page["problems"], Json::array()) << page.dump(2);
    EXPECT_EQ(page["failedFonts"], Json::array()) << page.dump(2);
    EXPECT_EQ(page["shell"], "panel");
    EXPECT_EQ(page["cardRadius"], "12px") << "the panel's own style sheet applies";
    EXPECT_EQ(page["status"], "Unlocked");
    EXPECT_EQ(page["devices"], "All keyboards Built-in and external, locked together");
    EXPECT_EQ(page["footer"], "Lock keyboard Locks after 3 s \u00b7 Ctrl + Alt + U unlocks Version 1.1.0 Quit");
    EXPECT_EQ(page["heading"], "Pill");

    std::vector<std::string> commands;
    std::vector<double> heights;
    {
        std::lock_guard lock(received().m);
        commands = received().commands;
        heights = received().heights;
    }
    const std::vector<std::string> start_up{"get_autostart", "get_island_prefs", "get_auto_detect", "refresh_system",
                                            "get_state",     "set_prefs",        "launch_info",     "panel_layout"};
    ASSERT_GE(commands.size(), start_up.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + static_cast<long>(start_up.size())), start_up);
    ASSERT_FALSE(heights.empty()) << "the page never asked for a height";
    EXPECT_GT(heights.back(), 300.0);
    EXPECT_LT(heights.back(), 1032.0);

    // On screen, as WebKitGTK paints it: the lock button, built last, shows in its clay
    // colour. The picture is kept for a person to look at.
    namespace xt = qk::test::x;
    auto id = gtk->x_window("main");
    ASSERT_TRUE(id.ok()) << id.error();
    std::optional<xt::Geometry> where;
    ASSERT_TRUE(eventually([&] { return (where = xt::geometry(*id)).has_value(); }));
    auto button = gtk->evaluate("main", "const r = document.getElementById('lock').getBoundingClientRect();"
                                        "return [Math.round(r.x + 12), Math.round(r.y + r.height / 2)];");
    ASSERT_TRUE(button.ok()) << button.error();
    const int bx = where->x + (*button)[0].get<int>(), by = where->y + (*button)[1].get<int>();
    xt::Shot shot;
    std::filesystem::create_directories(artifacts_dir());
    const bool painted = eventually([&] {
        shot = xt::grab_screen();
        return xt::near(shot.at(bx, by), xt::Pixel{180, 83, 42}, 16);
    });
    EXPECT_TRUE(xt::save_png(shot, artifacts_dir() / "panel-page.png"));
    EXPECT_TRUE(painted) << "the lock button never showed on screen (see panel-page.png)";
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
