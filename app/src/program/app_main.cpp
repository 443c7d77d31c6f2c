#include "program/app_main.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "lib/startup.h"
#include "runtime/gtk.hpp"

namespace qk::app {

void app_main(int argc, char** argv) {
    runtime::AppBuilder builder = quellkey_builder();
    runtime::AppConfiguration config = config::app_config_or_exit(config::embedded_asset_table());

    runtime::gtk::Options options;
    // Taken as they come: an argument that is not valid text is kept as its bytes.
    options.args.assign(argv, argv + argc);
    auto built = runtime::gtk::Gtk::build(std::move(builder), std::move(config), std::move(options));
    if (!built) {
        // Fatal, as a start-up that fails is: one line, and the program ends (no display,
        // say, is nothing to write a core file for).
        std::fprintf(stderr, "error while building Quellkey: %s\n", built.error().text.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    (*built)->run_and_exit();
}

}  // namespace qk::app
