// A small program on the real runtime, which `make run` starts until Quellkey's own
// start-up exists: a panel-sized, borderless, see-through window showing a page from an
// asset table, and a tray icon whose left click shows or hides the window and whose menu
// quits.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/assets.hpp"
#include "runtime/gtk.hpp"

using namespace qk::runtime;

namespace {

// The page loads its style and script from the asset table by absolute path. The strip carries the
// drag attribute that the bridge script watches, and the script fills the dd elements that have
// ids.
const char* const kPage = R"QK(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/demo.css"><script type="module" src="/demo.js"></script></head>
<body><main class="card"><div class="strip" data-qk-drag-region></div>
<h1>Quellkey</h1><p class="lead">The runtime is up: this page comes from the embedded asset table.</p>
<dl><dt>Version</dt><dd id="version">…</dd><dt>Round trip</dt><dd id="trip">…</dd><dt>Monitors</dt><dd id="monitors">…</dd></dl>
<p class="hint">Drag the top strip to move this window. The tray icon shows or hides it; its menu quits.</p>
<button id="quit">Quit</button></main></body></html>)QK";

// The page background is transparent, so only the rounded card, inset 8px from the window edges,
// is drawn. The strip across the card's top is the drag area.
const char* const kCss = R"QK(html, body { margin: 0; background: transparent; font: 15px/1.45 system-ui, sans-serif; }
.card { position: absolute; inset: 8px; border-radius: 18px; background: rgba(24, 22, 20, 0.92); color: #f7f3ed;
  padding: 28px 26px; box-sizing: border-box; }
.strip { position: absolute; left: 0; right: 0; top: 0; height: 22px; cursor: grab; }
h1 { margin: 6px 0 8px; font-size: 26px; letter-spacing: -0.01em; }
.lead { margin: 0 0 22px; color: #cfc8bd; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 8px 16px; margin: 0 0 22px; }
dt { color: #9d958a; } dd { margin: 0; font-variant-numeric: tabular-nums; }
.hint { color: #9d958a; font-size: 13px; }
button { margin-top: 14px; padding: 9px 18px; border: 0; border-radius: 999px; background: #f7f3ed; color: #181614;
  font: inherit; font-weight: 600; cursor: pointer; }
)QK";

// Shows the version, times one ping round trip with performance.now, lists the monitor sizes, and
// sends quit from the button. ping and quit are answered by the demo's dispatcher; the other
// commands are granted in demo_config.
const char* const kJs = R"QK(const rt = window.__QK_RUNTIME__;
const show = (id, text) => { document.getElementById(id).textContent = text; };
rt.version().then((v) => show('version', v), (e) => show('version', String(e)));
const t0 = performance.now();
rt.invoke('ping', {}).then(() => show('trip', `${(performance.now() - t0).toFixed(2)} ms`));
rt.invoke('plugin:window|available_monitors', {}).then(
  (ms) => show('monitors', ms.map((m) => `${m.size.width} × ${m.size.height}`).join(', ')),
  (e) => show('monitors', String(e)));
document.getElementById('quit').addEventListener('click', () => rt.invoke('quit', {}));
)QK";

// A rounded key cap: the tray icon.
Image key_icon() {
    // 32 × 32 pixels of RGBA is 4096 bytes, which meets the size rule of check_image.
    const unsigned n = 32;
    Image img;
    img.width = img.height = n;
    img.rgba.resize(n * n * 4);
    for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x) {
            // dx and dy measure how far the pixel centre lies outside a square that reaches 9
            // pixels from the centre. Alpha is full where d ≤ 4.5 and zero where d ≥ 5.5. For
            // example, column 1 gives d = 5.5 and is clear, while column 2 gives 4.5 and is
            // opaque, so the shape spans columns 2 to 29.
            double dx = std::max(0.0, std::abs(x + 0.5 - n / 2.0) - 9.0);
            double dy = std::max(0.0, std::abs(y + 0.5 - n / 2.0) - 9.0);
            double d = std::sqrt(dx * dx + dy * dy);
            double inside = std::clamp(5.5 - d, 0.0, 1.0);
            // cap covers the pixels within 7 of the centre on both axes, which is rows and columns
            // 9 to 22, a 14 × 14 square. It gets the first colour of each pair below and the rest
            // of the shape gets the second.
            bool cap = d < 4.0 && std::abs(y + 0.5 - n / 2.0) < 7 && std::abs(x + 0.5 - n / 2.0) < 7;
            std::uint8_t* p = &img.rgba[(y * n + x) * 4];
            p[0] = cap ? 0xF7 : 0x2B;
            p[1] = cap ? 0xF3 : 0x27;
            p[2] = cap ? 0xED : 0x23;
            p[3] = static_cast<std::uint8_t>(inside * 255);
        }
    return img;
}

AppConfiguration demo_config() {
    AppConfiguration c;
    c.product_name = "Quellkey";
    c.version = "1.1.0";
    c.identifier = "app.quellkey.desktop";
    c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
    c.package.name = "Quellkey";
    // Dereferenced unchecked, so this literal must stay a valid version. It is the same text as
    // c.version.
    c.package.version = *parse_semver("1.1.0");
    c.assets = make_asset_table({{"/index.html", kPage}, {"/demo.css", kCss}, {"/demo.js", kJs}});
    CommandGrant g;
    // Every granted command below gets the same grant, covering the window labels main and welcome
    // and the patterns island-* and overlay-*.
    for (const char* p : {"island-*", "main", "overlay-*", "welcome"}) g.windows.push_back(*compile_glob(p));
    for (const char* k : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                          "plugin:window|available_monitors"})
        c.grants.allowed[k] = {g};
    return c;
}

// Weak, so the dispatcher does not keep the runtime alive; lock yields nothing once the runtime is
// gone.
std::weak_ptr<gtk::Gtk> g_runtime;  // for the page's quit button

}  // namespace

int main(int argc, char** argv) {
    AppBuilder b;
    b.autostart_args = {"--autostart"};
    // Returns true for the two names it answers and false for any other name.
    b.dispatcher = [](CommandRequest r, Responder out) {
        const std::string name = std::move(r.name);
        if (name == "ping") {
            out.resolve(nullptr);
            return true;
        }
        if (name == "quit") {
            out.resolve(nullptr);
            // The reply is delivered before exit is requested.
            if (auto rt = g_runtime.lock()) rt->exit(0);
            return true;
        }
        return false;
    };
    b.setup = [](App app) -> Status {
        WindowBuilder w;
        w.label = "main";
        w.title = "Quellkey";
        w.inner_size = {380, 560};
        w.decorations = false;
        w.transparent = true;
        w.always_on_top = true;
        w.skip_taskbar = true;
        w.resizable = false;
        w.shadow = false;
        // If primary_monitor fails or finds no monitor, no position is set.
        if (auto area = app.primary_monitor(); area && *area) {
            const Monitor& m = **area;
            double s = m.scale_factor;
            // Work-area pixels are divided by the scale to get logical units, and the window, 380
            // wide, is placed 8 units from the right and top edges. For example, a work area at x
            // 0 that is 1920 wide with scale 2 gives x = 960 − 388 = 572.
            w.position = LogicalPosition{(m.work_area_position.x + m.work_area_size.width) / s - 380 - 8,
                                         m.work_area_position.y / s + 8};
        }
        // If the window cannot be built, setup returns its error and no tray is built.
        if (auto st = app.build_window(std::move(w)); !st) return st.status();

        TrayBuilder t;
        t.id = "main";
        t.icon = key_icon();
        t.tooltip = "Quellkey: runtime demo";
        t.menu = {menu_item("open", "Open Quellkey…"), menu_separator(), menu_item("quit", "Quit Quellkey")};
        // A left click goes to on_tray_event instead of opening the menu.
        t.show_menu_on_left_click = false;
        t.on_menu_event = [](App a, const MenuEvent& e) {
            if (e.id == "quit") a.exit(0);
            if (e.id == "open")
                if (auto win = a.get_window("main")) (void)win->show();
        };
        t.on_tray_event = [](App a, const TrayIconEvent& e) {
            // Only a finished left click (button up) toggles the window; presses and other buttons
            // are ignored.
            if (e.kind != TrayIconEvent::Kind::click || e.button != MouseButton::left ||
                e.button_state != MouseButtonState::up)
                return;
            if (auto win = a.get_window("main")) {
                // A failed visibility query counts as hidden, so the window is shown.
                if (win->is_visible().value_or(false)) (void)win->hide();
                else (void)win->show();
            }
        };
        return app.build_tray(std::move(t));
    };
    gtk::Options o;
    o.args.assign(argv, argv + argc);
    auto rt = gtk::Gtk::build(std::move(b), demo_config(), o);
    if (!rt) {
        std::fprintf(stderr, "error while building Quellkey: %s\n", rt.error().c_str());
        return 1;
    }
    // Set only after build returns, so a quit handled before this point finds no runtime to exit.
    g_runtime = *rt;
    (*rt)->run_and_exit();
}
