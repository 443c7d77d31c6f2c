#pragma once
// Starting a verified installer: saved in a fresh private folder, started directly (no
// shell) with the NSIS installer's parameters, then the program ends so the installer
// can replace it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace qk::updater {

// How the installer carries the running program's arguments over to the new version:
// wrapped in double quotes when empty or holding a space, a tab or a slash; a double
// quote escaped with a backslash, and backslashes doubled where they would otherwise
// escape a quote (before a double quote, or before the closing quote).
std::string quote_installer_arg(std::string_view arg);

struct InstallerOptions {
    std::string install_mode;                 // "passive": progress shown, nothing asked
    std::vector<std::string> process_args;    // the running program's, without its path
    bool pass_process_args = true;            // "/R" "/ARGS" and the process arguments
};

// The installer's parameters in order: "/P" for the passive install mode, "/UPDATE",
// then "/R" "/ARGS" and the quoted process arguments. (The configuration names no extra
// installer arguments to follow them.)
std::vector<std::string> installer_parameters(const InstallerOptions& options);

// Writes `installer` as `file_name` into a new folder of its own (mode 0700) under the
// temporary folder and starts it with `parameters`. On success it does not return: the
// program ends at once with exit code 0. Otherwise the folder is removed again and the
// reason returned.
runtime::Status start_installer_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name,
                                         const std::vector<std::string>& parameters);

}  // namespace qk::updater
