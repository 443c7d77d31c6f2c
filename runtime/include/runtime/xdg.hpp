#pragma once
// Per-user folders and the start-at-login entry as XDG defines them; shared by the GTK
// and the headless runtime, so both put the program's files in the same places.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace qk::runtime {

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config. Error when neither
// can be determined.
Result<std::filesystem::path> xdg_config_home();
// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
Result<std::filesystem::path> xdg_data_home();

// <config home>/autostart/<identifier>.desktop
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view identifier);

// Writes the entry (creating its folder): the program `exec` started with `args`,
// each argument quoted as the desktop-entry format requires.
Status write_autostart_entry(const std::filesystem::path& entry, std::string_view name,
                             const std::filesystem::path& exec, const std::vector<std::string>& args);
// Removing an entry that does not exist succeeds.
Status remove_autostart_entry(const std::filesystem::path& entry);
// True when the entry exists and is not switched off ("Hidden=true" or
// "X-GNOME-Autostart-enabled=false").
Result<bool> autostart_entry_enabled(const std::filesystem::path& entry);

// The running program's own file (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace qk::runtime
