// The shared port behaviour, on the GTK runtime: commands come from real pages.

#include "fixture.hpp"
#include "port_cases.hpp"

namespace qk::runtime::gtk::testing {
struct GtkHarness {
    static Runtime& rt() { return runtime(); }
    static App app() { return testing::app(); }
    static void open(const std::string& label) {
        WindowBuilder b;
        b.label = label;
        b.inner_size = {200, 120};
        ASSERT_TRUE(open_window(b).ok());
    }
    static void open(WindowBuilder b) { ASSERT_TRUE(open_window(std::move(b)).ok()); }
    static void load_again(const std::string&) {}
    static void hold_page_loads() { hold_requests("/index.html"); }
    static void let_page_loads_go() { let_requests_go(); }
    // The page itself keeps the mark: a renewal replaces the view, and with it the page, at
    // once, whenever the new page's load is reported.
    static void mark_page(const std::string& label) {
        ASSERT_TRUE(runtime().evaluate(label, "window.__marked = true; return true;").ok());
    }
    static bool same_page(const std::string& label) {
        return runtime().evaluate(label, "return window.__marked ?? null;").value_or(Json()) == Json(true);
    }
    static bool on_screen(const std::string& label) { return shown_by_runtime(label); }
    static CommandOutcome invoke(const std::string& label, const std::string& name, const Json& args) {
        auto r = runtime().evaluate(label, "try { return { ok: true, value: await __QK_RUNTIME__.invoke(" +
                                               Json(name).dump() + ", " + args.dump() +
                                               ") }; } catch (e) { return { ok: false, error: e }; }");
        if (!r) return CommandOutcome{false, nullptr, "the page did not answer: " + r.error().text};
        if ((*r)["ok"] == true) return CommandOutcome{true, (*r)["value"], {}};
        return CommandOutcome{false, nullptr, (*r)["error"].is_string() ? (*r)["error"].get<std::string>() : ""};
    }
    static std::filesystem::path config_home() { return temp_home() / "config"; }
    // A load a failed check left held goes first, or its window would wait for it.
    static void reset() {
        let_requests_go();
        close_all_windows();
    }
};

}  // namespace qk::runtime::gtk::testing

namespace qk::runtime::port_cases {
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, Port, gtk::testing::GtkHarness);
}
