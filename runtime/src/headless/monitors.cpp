// Monitors as records: the test monitors and the monitor queries.

#include "impl.hpp"

namespace qk::runtime::headless {

// Builds a monitor whose work area starts at its own origin, spans its full width and gives up
// `taskbar` pixels of height; a taskbar as tall as the monitor or taller leaves a work area of
// zero height instead of wrapping the unsigned subtraction.
Monitor make_monitor(int x, int y, unsigned w, unsigned h, double scale, unsigned taskbar, std::string name) {
    Monitor m;
    // An empty name keeps the Monitor's default name.
    if (!name.empty()) m.name = std::move(name);
    m.position = {x, y};
    m.size = {w, h};
    m.work_area_position = {x, y};
    // For example, a height of 1080 with a taskbar of 40 gives a work area 1040 high, and a
    // taskbar of 1200 gives 0.
    m.work_area_size = {w, taskbar < h ? h - taskbar : 0};
    m.scale_factor = scale;
    return m;
}

// 1920 by 1080 at the origin with scale 1, so its work area is 1920 by 1040.
Monitor Options::default_monitor() { return make_monitor(0, 0, 1920, 1080, 1.0, 40, "HEADLESS-0"); }

// ---- monitors ---------------------------------------------------------------------------

Result<std::vector<Monitor>> Headless::monitors() {
    return forward<Result<std::vector<Monitor>>>(*impl_->loop, [this]() -> Result<std::vector<Monitor>> {
        std::lock_guard lock(impl_->m);
        // A failure set for this call answers with its text, and the call is still logged.
        if (auto st = impl_->note_locked(Op::monitors, "", nullptr); !st) return fail(st.error());
        return impl_->monitors;
    });
}

Result<std::optional<Monitor>> Headless::primary_monitor() {
    return forward<Result<std::optional<Monitor>>>(*impl_->loop, [this]() -> Result<std::optional<Monitor>> {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::primary_monitor, "", nullptr); !st) return fail(st.error());
        // Empty, not an error, when no primary is set or its index lies past the end of the list.
        return impl_->primary_locked();
    });
}

Result<std::optional<Monitor>> Headless::monitor_from_point(double x, double y) {
    return forward<Result<std::optional<Monitor>>>(*impl_->loop, [this, x, y]() -> Result<std::optional<Monitor>> {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::monitor_from_point, "", Json{x, y}); !st) return fail(st.error());
        // The first monitor in list order that contains the point wins; a point on no monitor
        // gives an empty answer, not a failure.
        for (const auto& mon : impl_->monitors)
            if (monitor_contains(mon, x, y)) return std::optional<Monitor>(mon);
        return std::optional<Monitor>();
    });
}

}  // namespace qk::runtime::headless
