// Monitors as GDK lists them. GDK works in logical pixels (its own scale factor is the
// monitor's); the runtime reports physical ones.

#include <cmath>

#include "impl.hpp"

namespace qk::runtime::gtk {
namespace {

// Turns GDK's monitors into runtime Monitor records in physical pixels by multiplying each
// monitor's logical geometry and work area by its integer scale factor. list_monitors walks the
// default display's monitors by index. gdk_primary_monitor converts the primary monitor. The Gtk
// methods run these on the event-loop thread through on_loop.
Monitor to_monitor(GdkMonitor* m) {
    int scale = gdk_monitor_get_scale_factor(m);
    // A scale below 1 is treated as 1, so coordinates are never zeroed or flipped in sign.
    if (scale < 1) scale = 1;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(m); model && *model) out.name = model;
    out.position = {g.x * scale, g.y * scale};
    // For example, a width of 1280 at scale 2 becomes 2560. A negative product is clamped to 0
    // before the unsigned cast.
    out.size = {static_cast<std::uint32_t>(std::max(0, g.width * scale)),
                static_cast<std::uint32_t>(std::max(0, g.height * scale))};
    out.work_area_position = {wa.x * scale, wa.y * scale};
    out.work_area_size = {static_cast<std::uint32_t>(std::max(0, wa.width * scale)),
                          static_cast<std::uint32_t>(std::max(0, wa.height * scale))};
    out.scale_factor = scale;
    return out;
}

}  // namespace

Result<std::vector<Monitor>> list_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display to list monitors of");
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
    return out;
}

std::optional<Monitor> gdk_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m) return std::nullopt;
    return to_monitor(m);
}

Result<std::vector<Monitor>> Gtk::monitors() {
    return impl_->on_loop<Result<std::vector<Monitor>>>([] { return list_monitors(); });
}

Result<std::optional<Monitor>> Gtk::primary_monitor() {
    return impl_->on_loop<Result<std::optional<Monitor>>>([]() -> Result<std::optional<Monitor>> {
        // This check makes a missing display an error. gdk_primary_monitor alone returns an empty
        // optional both for no display and for no primary monitor.
        if (!gdk_display_get_default()) return fail("no display to list monitors of");
        return gdk_primary_monitor();
    });
}

Result<std::optional<Monitor>> Gtk::monitor_from_point(double x, double y) {
    return impl_->on_loop<Result<std::optional<Monitor>>>([x, y]() -> Result<std::optional<Monitor>> {
        auto all = list_monitors();
        if (!all) return fail(all.error());
        for (const auto& m : *all)
            if (monitor_contains(m, x, y)) return std::optional<Monitor>(m);
        return std::optional<Monitor>();
    });
}

}  // namespace qk::runtime::gtk
