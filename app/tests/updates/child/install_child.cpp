// A program of its own for the one install that succeeds, since that ends the process:
// it checks the feed, installs what it found, and is expected to have ended with exit
// code 0 by the time install_update would return.
//
//   qk_update_install_child <feed address> <public key setting> <program path> [argument...]
//
// The program path and arguments are what the runtime reports as this process's own.

#include <cstdio>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "lib/app_state.h"
#include "runtime/assets.hpp"
#include "runtime/headless.hpp"
#include "updates/updates.h"

int main(int argc, char** argv) {
    using namespace qk;
    if (argc < 4) {
        std::fputs("usage: qk_update_install_child FEED PUBKEY PROGRAM [ARG...]\n", stderr);
        return 64;
    }
    auto constants = config::default_constants();
    constants.updater_endpoints = {argv[1]};
    constants.updater_pubkey = argv[2];
    auto config = config::build_app_config(runtime::make_asset_table({{"/index.html", "<p>panel</p>"}}), constants);
    if (!config) {
        std::fprintf(stderr, "configuration: %s\n", config.error().text.c_str());
        return 65;
    }
    runtime::AppBuilder builder;
    builder.manage(std::make_shared<app::AppState>());
    runtime::headless::Options options;
    options.args = std::vector<std::string>(argv + 3, argv + argc);
    auto rt = runtime::headless::Headless::start(std::move(builder), std::move(*config), std::move(options));

    auto found = app::check_for_update(rt->app());
    if (!found || !found->has_value()) {
        std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().text.c_str());
        return 2;
    }
    auto installed = app::install_update(rt->app());
    std::fprintf(stderr, "install returned: %s\n", installed ? "success" : installed.error().text.c_str());
    return 3;
}
