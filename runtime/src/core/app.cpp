/*
 * Wraps a shared runtime in an application handle that gives out small Window and TrayIcon handles
 * holding only a label or id. Each lookup first asks the runtime whether that label or id exists.
 * It builds a handle only then, so a handle is never made for something the runtime does not know.
 */
#include "runtime/app.hpp"

namespace qk::runtime {

namespace detail {
// Ends the process at once, after flushing stderr so the message is not lost to the abort.
void missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed: %s\n", type_name);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

// Aborting on a null runtime here lets every other method use rt_ without a null check.
App::App(std::shared_ptr<Runtime> runtime) : rt_(std::move(runtime)) {
    if (!rt_) {
        std::fprintf(stderr, "an application handle needs a runtime\n");
        std::abort();
    }
}

Result<Window> App::build_window(WindowBuilder builder) const {
    // The label is copied before the builder is moved into the runtime, because the moved-from
    // builder can no longer supply it for the returned handle.
    std::string label = builder.label;
    if (auto st = rt_->build_window(std::move(builder)); !st) return fail(st.error());
    return Window(*this, std::move(label));
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!rt_->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<Window> App::windows() const {
    std::vector<Window> out;
    for (auto& label : rt_->window_labels()) out.emplace_back(*this, label);
    return out;
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
    if (!rt_->has_tray(id)) return std::nullopt;
    return TrayIcon(*this, std::string(id));
}

}  // namespace qk::runtime
