#pragma once
// Quellkey run in the test's own process, as start-up builds it (its dispatcher, its
// embedded pages, its panel and tray), on the real runtime, started at login, so only its
// tray icon shows, and without its two background threads, which no test here is about.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "lib/startup.h"
#include "runtime/gtk.hpp"

namespace qk::app::testing {

struct ProgramInProcess {
    std::shared_ptr<runtime::gtk::Gtk> gtk;
    std::filesystem::path home;  // per-user folders, in a folder of their own
};

// `adjust` may change the builder before the start. A program that cannot start ends the
// test binary with the reason: no test can run without it.
inline ProgramInProcess start_program_at_login(const std::string& home_prefix,
                                               const std::function<void(runtime::AppBuilder&)>& adjust = {}) {
    ProgramInProcess made;
    std::string tmpl = (std::filesystem::temp_directory_path() / (home_prefix + ".XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    made.home = tmpl;
    auto config = config::build_app_config(config::embedded_asset_table());
    if (!config || !config->assets.entries.count("/index.html") || !config->assets.entries.count("/overlay.html")) {
        std::fprintf(stderr, "the program's configuration or pages are missing: build them first (make build)\n");
        std::abort();
    }
    BackgroundThreads none{[](const runtime::App&) {}, [](const runtime::App&) {}};
    runtime::AppBuilder builder = quellkey_builder(none);
    if (adjust) adjust(builder);
    runtime::gtk::Options o;
    o.args = {"quellkey", "--autostart"};
    o.config_home = made.home / "config";
    o.data_home = made.home / "data";
    auto g = runtime::gtk::Gtk::start(std::move(builder), std::move(*config), o);
    if (!g) {
        std::fprintf(stderr, "the program did not start: %s\n", g.error().text.c_str());
        std::abort();
    }
    made.gtk = *g;
    return made;
}

}  // namespace qk::app::testing
