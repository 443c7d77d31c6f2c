// The platform-free services both runtimes share.

#include "runtime/services.hpp"

#include "runtime/xdg.hpp"

namespace qk::runtime {
namespace fs = std::filesystem;

// emplace never overwrites, so a second value for a type already stored is dropped, and false is
// returned.
bool StateStore::put(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_);
    return values_.emplace(type, std::move(value)).second;
}

// Returns a shared handle to the stored value, or nullptr when no value of that type was put.
std::shared_ptr<void> StateStore::find(std::type_index type) const {
    std::lock_guard lock(m_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

namespace {

// A config_home set in places overrides the XDG lookup.
Result<fs::path> config_home(const UserPlaces& places) {
    return places.config_home ? Result<fs::path>(*places.config_home) : xdg_config_home();
}

// Fails when no config folder can be found. Otherwise the entry is placed in that folder's
// autostart directory and named after the identifier.
Result<fs::path> entry_path(const UserPlaces& places) {
    auto base = config_home(places);
    if (!base) return fail(base.error());
    return autostart_entry_path(*base, places.identifier);
}

}  // namespace

// The builder's states and autostart_args are moved out, so the builder no longer holds usable
// values for them afterwards.
void set_up_services(Services& services, const AppConfiguration& config, AppBuilder& builder,
                     std::vector<std::string> args, std::optional<fs::path> config_home,
                     std::optional<fs::path> data_home) {
    // The first value of a type wins, as later puts do.
    for (auto& [type, value] : builder.states) services.states.put(type, std::move(value));
    services.places = UserPlaces{config.identifier, config.product_name, std::move(config_home), std::move(data_home),
                                 std::move(builder.autostart_args)};
    services.args = std::move(args);
}

Result<fs::path> app_data_dir(const UserPlaces& places) {
    auto base = config_home(places);
    if (!base) return fail(base.error());
    return *base / places.identifier;
}

Result<fs::path> local_data_dir(const UserPlaces& places) {
    // data_home overrides the XDG data lookup in the same way that config_home overrides the
    // config lookup.
    auto base = places.data_home ? Result<fs::path>(*places.data_home) : xdg_data_home();
    if (!base) return fail(base.error());
    return *base / places.identifier;
}

Status enable_autostart(const UserPlaces& places) {
    auto path = entry_path(places);
    if (!path) return fail(path.error());
    auto exe = current_executable();
    if (!exe) return fail(exe.error());
    // The entry starts the program's own executable file, followed by the autostart arguments.
    return write_autostart_entry(*path, places.product_name, *exe, places.autostart_args);
}

Status disable_autostart(const UserPlaces& places) {
    auto path = entry_path(places);
    if (!path) return fail(path.error());
    return remove_autostart_entry(*path);
}

Result<bool> autostart_enabled(const UserPlaces& places) {
    auto path = entry_path(places);
    if (!path) return fail(path.error());
    return autostart_entry_enabled(*path);
}

}  // namespace qk::runtime
