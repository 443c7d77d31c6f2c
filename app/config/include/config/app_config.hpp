#pragma once
// The configuration compiled into the program. Every value is a constant; building the
// record can fail only when a constant does not parse, and start-up then ends with exit
// code 101.

#include <string>
#include <vector>

#include "runtime/config.hpp"

namespace qk::config {

using runtime::AppConfiguration;
using runtime::AssetTable;
using runtime::Result;

inline constexpr int kConfigFailureExitCode = 101;

// The constant texts the record is built from. The program uses default_constants();
// tests hand in altered copies to reach the failure path.
struct ConfigConstants {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string license;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    std::string install_mode;
    std::string description;
    std::string short_name;
    std::vector<std::string> window_patterns;
    runtime::Bytes window_icon_png;  // empty: no default window icon
};

ConfigConstants default_constants();

// Builds the record from the constants and the embedded front-end, which it keeps.
// No side effect.
Result<AppConfiguration> build_app_config(AssetTable assets, const ConfigConstants& constants = default_constants());

// Runs build_app_config on a thread of its own with an 8 MiB stack and waits for it.
// A thread that cannot be started stops the program ("unable to create thread with
// 8MiB stack").
Result<AppConfiguration> app_config_thread(AssetTable assets, const ConfigConstants& constants = default_constants());

// app_config_thread for start-up: on failure one line goes to standard error and the
// process exits with code 101.
AppConfiguration app_config_or_exit(AssetTable assets, const ConfigConstants& constants = default_constants());

// Checks an address of the form scheme://host[:port][/path].
runtime::Status parse_address(std::string_view text);

}  // namespace qk::config
