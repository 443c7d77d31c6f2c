#pragma once
// What a runtime gives the program that does not depend on the window system: the state
// store, the process's arguments, the per-user folders and start at login. Both runtimes
// hold one of these, so the headless runtime answers exactly as the real one does.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "runtime/config.hpp"
#include "runtime/port.hpp"
#include "runtime/result.hpp"

namespace qk::runtime {

// One value per type, readable and writable from any thread.
class StateStore {
public:
    // False (and nothing changes) when a value of that type is already stored.
    bool put(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find(std::type_index type) const;

private:
    mutable std::mutex m_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

// Where the program's files go and how it starts at login.
struct UserPlaces {
    std::string identifier;    // names the per-user folders and the start-at-login entry
    std::string product_name;  // the entry's name
    // Bases of the per-user folders; none: $XDG_CONFIG_HOME / $XDG_DATA_HOME (or the
    // usual defaults under $HOME).
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
    // What the program is started with at login.
    std::vector<std::string> autostart_args;
};

// One runtime's platform-free services.
struct Services {
    StateStore states;
    UserPlaces places;
    std::vector<std::string> args;  // the process's arguments: what process_args() answers
};

// Fills `services` for the program `config` describes: takes the builder's initial states
// and start-at-login arguments.
void set_up_services(Services& services, const AppConfiguration& config, AppBuilder& builder,
                     std::vector<std::string> args, std::optional<std::filesystem::path> config_home,
                     std::optional<std::filesystem::path> data_home);

// <config home>/<identifier>
Result<std::filesystem::path> app_data_dir(const UserPlaces& places);
// <data home>/<identifier>
Result<std::filesystem::path> local_data_dir(const UserPlaces& places);

// Start at login: an XDG autostart entry running this program's own file.
Status enable_autostart(const UserPlaces& places);
Status disable_autostart(const UserPlaces& places);
Result<bool> autostart_enabled(const UserPlaces& places);

}  // namespace qk::runtime
