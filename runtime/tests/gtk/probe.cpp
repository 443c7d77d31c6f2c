// A whole program on the GTK runtime, for what only a process shows: its exit code, its
// end on a broken invariant, and web storage that outlives it.
//
//   qk_gtk_probe exit-from-worker   a worker asks for exit code 7
//   qk_gtk_probe setup-fails        the setup hook returns an error
//   qk_gtk_probe throw-on-loop      a task on the event loop throws
//   qk_gtk_probe close-last         closes its only window, and so ends
//   qk_gtk_probe store TEXT         a page stores TEXT in its local storage, then exit 0
//   qk_gtk_probe read               prints what a page finds in its local storage

#include <cstdio>
#include <thread>
#include <stdexcept>
#include <string>

#include "fixture.hpp"

using namespace qk::runtime;

namespace {

const char* const kKey = "quellkey.settings.v1";
std::shared_ptr<gtk::Gtk> g_runtime;

WindowBuilder page_window(std::vector<std::string> scripts) {
    WindowBuilder b;
    b.label = "main";
    b.inner_size = {200, 120};
    b.initialization_scripts = std::move(scripts);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qk_gtk_probe MODE [TEXT]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string text = argc > 2 ? argv[2] : "";
    AppBuilder b;
    b.dispatcher = [](CommandRequest r, Responder out) {
        if (r.name != "report") return false;
        std::printf("%s\n", r.args.value("value", Json()).dump().c_str());
        std::fflush(stdout);
        out.resolve(nullptr);
        g_runtime->exit(0);
        return true;
    };
    b.setup = [mode, text](App app) -> Status {
        if (mode == "exit-from-worker") {
            app.spawn([app] { app.exit(7); });
        } else if (mode == "setup-fails") {
            return fail("the tray is missing");
        } else if (mode == "throw-on-loop") {
            app.run_on_main_thread([] { throw std::runtime_error("boom"); });
        } else if (mode == "close-last") {
            WindowBuilder w = page_window({});
            w.on_page_load = [](Window win, const PageLoadEvent& e) {
                if (e.kind == PageLoadKind::finished)
                    qk::base::ignore_result(win.close(), "the probe ends with its loop either way");
            };
            w.on_window_event = [](Window, const WindowEvent& e) {
                if (e.kind == WindowEvent::Kind::destroyed) std::printf("destroyed\n");
            };
            return app.build_window(std::move(w)).status();
        } else if (mode == "store") {
            WindowBuilder w = page_window({"localStorage.setItem('" + std::string(kKey) + "', " + Json(text).dump() + ");"});
            w.on_page_load = [](Window win, const PageLoadEvent& e) {
                if (e.kind == PageLoadKind::finished) win.app().exit(0);
            };
            return app.build_window(std::move(w)).status();
        } else if (mode == "read") {
            WindowBuilder w = page_window({"window.__QK_RUNTIME__.invoke('report', { value: localStorage.getItem('" +
                                           std::string(kKey) + "') }).then(() => {});"});
            return app.build_window(std::move(w)).status();
        } else {
            return fail("unknown mode " + mode);
        }
        return Status::success();
    };
    gtk::Options o;
    o.args = {argv[0], mode};
    auto rt = gtk::Gtk::build(std::move(b), gtk::testing::fixture_config(), o);
    if (!rt) {
        std::fprintf(stderr, "error while building Quellkey: %s\n", rt.error().text.c_str());
        return 1;
    }
    g_runtime = *rt;
    if (mode == "read") {
        // Ends once the page has reported; a page that never does fails the test.
        auto runtime = *rt;
        std::thread([runtime] {
            std::this_thread::sleep_for(std::chrono::seconds(20));
            runtime->exit(3);
        }).detach();
    }
    (*rt)->run_and_exit();
}
