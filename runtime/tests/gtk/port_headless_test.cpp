// The shared port behaviour, on the headless runtime.

#include <cstdlib>
#include <map>

#include "fixture.hpp"
#include "port_cases.hpp"
#include "runtime/headless.hpp"

namespace qk::runtime::headless {
// Adapts the headless runtime to the shared Port cases. All its state is static: one runtime built
// on first use, one temporary home and the marks per window. reset drops all three, so each test
// builds a runtime of its own.
struct HeadlessHarness {
    static std::shared_ptr<Headless>& current() {
        static std::shared_ptr<Headless> h;
        if (!h) {
            AppBuilder b;
            b.autostart_args = {"--autostart"};
            // The dispatcher looks the runtime up through current() at each command rather than
            // capturing it.
            b.dispatcher = [](CommandRequest r, Responder out) {
                return gtk::testing::test_commands(*current(), std::move(r), std::move(out));
            };
            Options o;
            o.config_home = home() / "config";
            o.data_home = home() / "data";
            h = Headless::start(std::move(b), gtk::testing::fixture_config(), o);
        }
        return h;
    }
    static const std::filesystem::path& home() {
        static std::filesystem::path p = [] {
            // mkdtemp replaces the XXXXXX in place. If it fails, /tmp is used instead. The path is
            // chosen once per process, and removing the folder in reset does not change it.
            std::string tmpl = (std::filesystem::temp_directory_path() / "qk-port-headless.XXXXXX").string();
            const char* dir = mkdtemp(tmpl.data());
            return std::filesystem::path(dir ? dir : "/tmp");
        }();
        return p;
    }
    static Runtime& rt() { return *current(); }
    static App app() { return current()->app(); }
    static void open(const std::string& label) {
        WindowBuilder b;
        b.label = label;
        ASSERT_TRUE(current()->build_window(b).ok());
        ASSERT_TRUE(current()->load_page(label).ok());
    }
    static void open(WindowBuilder b) {
        const std::string label = b.label;
        ASSERT_TRUE(current()->build_window(std::move(b)).ok());
        ASSERT_TRUE(current()->load_page(label).ok());
    }
    static void load_again(const std::string& label) {
        // Reports a finished load for the window's page again, which the Port cases treat as
        // loading it again.
        ASSERT_TRUE(current()->load_page(label, PageLoadKind::finished).ok());
    }
    // Its pages finish loading only when told: nothing to hold.
    static void hold_page_loads() {}
    static void let_page_loads_go() {}
    // The renewals that loaded the window's page again, as the runtime noted them.
    static std::size_t renewals_of(const std::string& label) {
        // Drains first, as on_screen does, so the count is read after work still queued.
        current()->drain();
        std::size_t n = 0;
        // Counts the label once for each time it appears in each pages_renewed call. For example,
        // two renewals that both list "main" give 2.
        for (const auto& c : current()->calls(Op::pages_renewed))
            for (const auto& page : c.detail["pages"])
                if (page == label) ++n;
        return n;
    }
    static std::map<std::string, std::size_t>& marks() {
        static std::map<std::string, std::size_t> m;
        return m;
    }
    // The mark is the renewal count at that moment. same_page then holds until a later renewal
    // raises the count. An unmarked label reads 0, so same_page is true for it only while it was
    // never renewed.
    static void mark_page(const std::string& label) { marks()[label] = renewals_of(label); }
    static bool same_page(const std::string& label) { return renewals_of(label) == marks()[label]; }
    static bool on_screen(const std::string& label) {
        current()->drain();
        auto w = current()->window(label);
        return w && w->visible;
    }
    static CommandOutcome invoke(const std::string& label, const std::string& name, const Json& args) {
        auto f = current()->invoke(label, name, args);
        // Waits at most 10 seconds. On timeout it returns a failed outcome with no value and does
        // not wait further.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, nullptr, "timed out"};
        return f.get();
    }
    static std::filesystem::path config_home() { return home() / "config"; }
    // A fresh runtime for every test.
    static void reset() {
        // Marks are cleared, then the runtime is dropped, then the home is removed. Any error from
        // the removal is ignored.
        marks().clear();
        current().reset();
        std::error_code ec;
        std::filesystem::remove_all(home(), ec);
    }
};

}  // namespace qk::runtime::headless

namespace qk::runtime::port_cases {
INSTANTIATE_TYPED_TEST_SUITE_P(Headless, Port, headless::HeadlessHarness);
}
