// Windows: a GtkWindow holding one WebKitWebView, built from a WindowBuilder, addressed
// by label, and reporting page loads and window events to the program's handlers.
// Sizes and positions given in logical pixels are GDK's own units (GDK scales by the
// monitor's factor); physical ones are divided by the window's scale factor.

#include <cmath>
#include <limits>

#include "guard.hpp"
#include "base/numbers.hpp"
#include "impl.hpp"
#include "runtime/assets.hpp"

namespace qk::runtime::gtk {
namespace {

// GTK's int is 32 bits wide on every system the runtime builds for.
int to_int(double v) { return base::round_to_i32(v); }

// Calls the window's event handler with a handle of its own: the handler may close the
// window or replace itself, so nothing of `w` is used afterwards.
void report(WindowState& w, const WindowEvent& e) {
    if (!w.on_window_event) return;
    WindowEventHandler handler = w.on_window_event;
    Window window(w.owner->app(), w.label);
    handler(window, e);
}

PhysicalPosition physical_position(WindowState& w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window.get()), &x, &y);
    double s = gdk_scale(w.window.get());
    return to_physical(LogicalPosition{static_cast<double>(x), static_cast<double>(y)}, s);
}

// Inner size: the window's own content, without the frame the window manager adds.
void apply_size(WindowState& w, double width, double height) {
    int wi = std::max(1, to_int(width)), hi = std::max(1, to_int(height));
    GtkWindow* win = GTK_WINDOW(w.window.get());
    gtk_window_set_default_size(win, wi, hi);
    // A window that may not be resized takes exactly its requested size, so the request
    // is what changes it.
    if (!w.resizable) gtk_widget_set_size_request(w.window.get(), wi, hi);
    gtk_window_resize(win, wi, hi);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    return guarded<gboolean>("drawing a window", FALSE, [&] {
        auto* w = static_cast<WindowState*>(data);
        Colour c = w->background.value_or(Colour{0, 0, 0, 0});
        if (!w->transparent) c.a = 255;
        (void)widget;
        cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        return FALSE;
    });
}

void on_realize(GtkWidget* widget, gpointer data) {
    guarded("showing a window", [&] {
        auto* w = static_cast<WindowState*>(data);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (!gdk) return;
        // Functions the window manager offers: GDK_FUNC_ALL plus a bit means "all but".
        int functions = GDK_FUNC_ALL;
        if (!w->maximizable) functions |= GDK_FUNC_MAXIMIZE;
        if (!w->resizable) functions |= GDK_FUNC_RESIZE;
        if (functions != GDK_FUNC_ALL) gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded<gboolean>("closing a window", FALSE, [&] {
        // The user closed it: the close request is reported, never prevented; GTK then
        // destroys the window.
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        report(*static_cast<WindowState*>(data), e);
        return FALSE;
    });
}

void on_destroy(GtkWidget*, gpointer data) {
    guarded("destroying a window", [&] {
        auto* w = static_cast<WindowState*>(data);
        if (w->destroyed) return;
        w->destroyed = true;
        Gtk::Impl& d = *w->owner;
        g_signal_handlers_disconnect_by_data(w->window.get(), w);
        if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->content.get(), w);
        webkit_user_content_manager_unregister_script_message_handler(w->content.get(), "qk");
        // Its page has closed, whatever happens to the view now.
        if (w->view && !w->view_process_ended) ++d.pages_closed;
        // GTK destroys the window's view after this handler, unless the view still has to
        // finish loading for another page's sake.
        keep_view_while_loading(d, *w);
        if (w->view) release_view_internals(w->view);
        // Out of the tables first, so the handler sees the window gone. A window whose
        // label a newer window took waits apart, among the closing ones.
        std::unique_ptr<WindowState> owned;
        if (auto it = d.windows.find(w->label); it != d.windows.end() && it->second.get() == w) {
            owned = std::move(it->second);
            d.windows.erase(it);
            std::erase(d.window_order, owned->label);
        } else if (auto c = d.closing.find(w->serial); c != d.closing.end()) {
            owned = std::move(c->second);
            d.closing.erase(c);
        }
        if (!owned) return;
        {
            std::lock_guard lock(d.labels_m);
            auto live = d.live_labels.find(owned->label);
            if (live != d.live_labels.end() && live->second == owned->serial) d.live_labels.erase(live);
        }
        WindowEvent e;
        e.kind = WindowEvent::Kind::destroyed;
        report(*owned, e);
        renew_pages_soon(d);
        if (d.windows.empty() && d.closing.empty() && d.opts.exit_when_last_window_closes) {
            bool ending;
            {
                std::lock_guard lock(d.exit_m);
                ending = d.exit_code.has_value();
            }
            if (!ending) d.app().exit(0);
        }
    });
}

gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
    return guarded<gboolean>("a window's focus", FALSE, [&] {
        auto& w = *static_cast<WindowState*>(data);
        WindowEvent e;
        e.kind = WindowEvent::Kind::focused;
        e.focused = event->type == GDK_FOCUS_CHANGE && event->focus_change.in;
        // Our own tray menu taking the keyboard takes the focus from the window only until
        // it closes, and a panel that hides when it loses the focus stays beside the menu.
        // The loss is held, not dropped: should the focus go elsewhere meanwhile, the X
        // server tells the window nothing more, and the loss is reported when the menu
        // closes (report_held_focus_losses).
        if (e.focused) {
            w.focus_loss_held = false;
        } else if (tray_menu_has_keyboard(*w.owner)) {
            w.focus_loss_held = true;
            return FALSE;
        }
        report(w, e);
        return FALSE;
    });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    return guarded<gboolean>("moving a window", FALSE, [&] {
        auto* w = static_cast<WindowState*>(data);
        double s = gdk_scale(w->window.get());
        PhysicalPosition pos = physical_position(*w);
        PhysicalSize size = to_physical(LogicalSize{static_cast<double>(event->width), static_cast<double>(event->height)}, s);
        std::string label = w->label;
        Gtk::Impl& d = *w->owner;
        if (w->last_position != pos) {
            w->last_position = pos;
            WindowEvent e;
            e.kind = WindowEvent::Kind::moved;
            e.position = pos;
            report(*w, e);
            if (d.window(label) != w) return FALSE;  // the handler may have closed it
        }
        if (w->last_size != size) {
            w->last_size = size;
            WindowEvent e;
            e.kind = WindowEvent::Kind::resized;
            e.size = size;
            report(*w, e);
        }
        return FALSE;
    });
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    guarded("a window's scale", [&] {
        auto* w = static_cast<WindowState*>(data);
        int scale = gtk_widget_get_scale_factor(w->window.get());
        if (scale == w->last_scale) return;
        w->last_scale = scale;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window.get()), &width, &height);
        WindowEvent e;
        e.kind = WindowEvent::Kind::scale_factor_changed;
        e.scale_factor = scale;
        e.size = to_physical(LogicalSize{static_cast<double>(width), static_cast<double>(height)}, scale);
        report(*w, e);
    });
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
    guarded("a theme change", [&] {
        auto& d = *static_cast<Gtk::Impl*>(data);
        WindowEvent e;
        e.kind = WindowEvent::Kind::theme_changed;
        e.theme = current_theme();
        std::vector<std::string> labels = d.window_order;
        for (const auto& l : labels)
            if (WindowState* w = d.window(l)) report(*w, e);
    });
}

std::optional<GdkRectangle> primary_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return r;
}

}  // namespace

double gdk_scale(GtkWidget* widget) {
    int s = widget ? gtk_widget_get_scale_factor(widget) : 1;
    return s > 0 ? s : 1;
}

Theme current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return Theme::light;
    gboolean prefer_dark = FALSE;
    g_autofree char* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    if (prefer_dark) return Theme::dark;
    std::string_view n = name ? name : "";
    for (std::string_view suffix : {"-dark", "-Dark", "-darker", "-Darker", ":dark"})
        if (n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix) return Theme::dark;
    return Theme::light;
}

void watch_theme(Gtk::Impl& d) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    d.theme_signals[0] = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), &d);
    d.theme_signals[1] = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), &d);
}

Status create_window(Gtk::Impl& d, WindowBuilder b) {
    if (!is_valid_window_label(b.label))
        return fail(texts::window_label_invalid(b.label));
    auto same_label = d.windows.find(b.label);
    if (same_label != d.windows.end() && d.is_live(*same_label->second))
        return fail(texts::window_exists(b.label));
    if (!is_valid_scale_factor(b.inner_size.width) || !is_valid_scale_factor(b.inner_size.height))
        return fail(texts::window_inner_size_invalid(b.label));
    if (same_label != d.windows.end()) {
        // Its close is queued: it ends apart from the label, which is this window's now.
        const std::uint64_t serial = same_label->second->serial;
        d.closing.emplace(serial, std::move(same_label->second));
        d.windows.erase(same_label);
        std::erase(d.window_order, b.label);
    }

    auto w = std::make_unique<WindowState>();
    WindowState& st = *w;
    st.owner = &d;
    st.label = b.label;
    {
        std::lock_guard lock(d.labels_m);
        st.serial = d.next_serial++;
    }
    st.resizable = b.resizable;
    st.maximizable = b.maximizable;
    st.transparent = b.transparent;
    st.background = b.background_colour;
    st.on_page_load = std::move(b.on_page_load);
    st.on_window_event = std::move(b.on_window_event);

    st.window = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* widget = st.window.get();
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_set_title(win, b.title.c_str());
    if (d.config.default_window_icon) {
        if (auto icon = pixbuf_from_image(*d.config.default_window_icon)) gtk_window_set_icon(win, icon.get());
    }
    if (b.transparent) {
        // An RGBA visual lets the compositor blend the window with what lies beneath.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
    }
    if (b.transparent || b.background_colour) {
        gtk_widget_set_app_paintable(widget, TRUE);
        g_signal_connect(widget, "draw", G_CALLBACK(on_draw), &st);
    }
    // Without decorations there is no frame, and so no frame shadow either: `shadow`
    // needs nothing more here (a decorated window's frame is the window manager's).
    gtk_window_set_decorated(win, b.decorations);
    gtk_window_set_resizable(win, b.resizable);
    gtk_window_set_keep_above(win, b.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, b.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, b.skip_taskbar);
    gtk_window_set_focus_on_map(win, b.focused);
    if (b.visible_on_all_workspaces) gtk_window_stick(win);

    // The page's side: the bridge and the program's scripts.
    st.content = adopt(webkit_user_content_manager_new());
    add_page_script(st.content.get(), bridge_script());
    for (const auto& s : b.initialization_scripts) add_page_script(st.content.get(), s);
    connect_bridge(d, st);

    apply_size(st, b.inner_size.width, b.inner_size.height);
    if (b.center) {
        if (auto area = primary_work_area())
            gtk_window_move(win, area->x + to_int((area->width - b.inner_size.width) / 2),
                            area->y + to_int((area->height - b.inner_size.height) / 2));
    } else if (b.position) {
        gtk_window_move(win, to_int(b.position->x), to_int(b.position->y));
    }
    st.last_scale = gtk_widget_get_scale_factor(widget);

    g_signal_connect(widget, "realize", G_CALLBACK(on_realize), &st);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &st);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &st);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus), &st);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus), &st);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &st);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), &st);

    const std::string label = b.label;
    d.windows.emplace(label, std::move(w));
    d.window_order.push_back(label);
    {
        std::lock_guard lock(d.labels_m);
        d.live_labels.insert_or_assign(label, st.serial);
    }
    st.page_url = page_url(b.page);
    attach_view(d, st, st.page_url);
    if (b.visible) gtk_widget_show(widget);
    return Status::success();
}

void close_window_now(Gtk::Impl& d, const std::string& label, std::uint64_t serial) {
    // The window asked for, not whichever holds the label now.
    auto find = [&]() -> WindowState* {
        if (auto it = d.windows.find(label); it != d.windows.end() && it->second->serial == serial)
            return it->second.get();
        if (auto it = d.closing.find(serial); it != d.closing.end()) return it->second.get();
        return nullptr;
    };
    WindowState* w = find();
    if (!w || w->destroyed) return;
    WindowEvent e;
    e.kind = WindowEvent::Kind::close_requested;
    report(*w, e);
    if ((w = find()) && !w->destroyed) gtk_widget_destroy(w->window.get());
}

void report_held_focus_losses(Gtk::Impl& d) {
    if (tray_menu_has_keyboard(d)) return;
    // The handlers may close windows: each is looked up again by its label.
    std::vector<std::string> labels = d.window_order;
    for (const auto& l : labels) {
        WindowState* w = d.window(l);
        if (!w || !w->focus_loss_held) continue;
        w->focus_loss_held = false;
        // Still focused: the focus-in that ends the menu's grab is on its way, and the
        // window has lost nothing.
        if (holds_input_focus(w->window.get())) continue;
        WindowEvent e;
        e.kind = WindowEvent::Kind::focused;
        e.focused = false;
        report(*w, e);
    }
}

void destroy_all_windows(Gtk::Impl& d) {
    // At the end of the loop the windows go without events, and their views with them, also
    // those still loading: the program is ending.
    d.closing_all = true;
    std::vector<WindowState*> all;
    for (const auto& l : d.window_order)
        if (auto it = d.windows.find(l); it != d.windows.end()) all.push_back(it->second.get());
    for (const auto& [serial, w] : d.closing) all.push_back(w.get());
    for (WindowState* w : all) {
        w->on_window_event = nullptr;
        w->on_page_load = nullptr;
    }
    // Destroying one takes it out of its table; the others stay where they are.
    for (WindowState* w : all) gtk_widget_destroy(w->window.get());
    drop_kept_views(d);
    GtkSettings* settings = gtk_settings_get_default();
    for (gulong& id : d.theme_signals)
        if (id && settings) {
            g_signal_handler_disconnect(settings, id);
            id = 0;
        }
}

// ---- Runtime: windows ----------------------------------------------------------------------

Status Gtk::build_window(WindowBuilder builder) {
    return impl_->on_loop<Status>([this, b = std::move(builder)]() mutable { return create_window(*impl_, std::move(b)); });
}

std::vector<std::string> Gtk::window_labels() {
    return impl_->on_loop<Result<std::vector<std::string>>>([this]() -> Result<std::vector<std::string>> {
                     std::vector<std::string> open;
                     for (const auto& l : impl_->window_order)
                         if (impl_->window(l)) open.push_back(l);
                     return open;
                 })
        .value_or({});
}

bool Gtk::has_window(std::string_view label) {
    return impl_->on_loop<Result<bool>>([this, l = std::string(label)]() -> Result<bool> {
                     return impl_->window(l) != nullptr;
                 })
        .value_or(false);
}

Status Gtk::show_window(std::string_view label) {
    return impl_->window_call<Status>(label, [this](WindowState& w) {
        if (w.loading_again && !gtk_widget_get_visible(w.window.get())) {
            w.show_when_loaded = true;
            wait_for_page(*impl_, w);
        } else {
            gtk_widget_show(w.window.get());
        }
        return Status::success();
    });
}

Status Gtk::hide_window(std::string_view label) {
    return impl_->window_call<Status>(label, [this](WindowState& w) {
        // A show that waited for the page is cancelled, and its bound with it.
        w.show_when_loaded = false;
        w.focus_when_loaded = false;
        w.wait = 0;
        gtk_widget_hide(w.window.get());
        renew_pages_soon(*impl_);
        return Status::success();
    });
}

Status Gtk::renew_pages_when_hidden(std::size_t closed_pages) {
    return impl_->on_loop<Status>([this, closed_pages] {
        impl_->renewal_due = true;
        impl_->renew_after_closed = closed_pages;
        renew_pages_soon(*impl_);
        return Status::success();
    });
}

Status Gtk::close_window(std::string_view label) {
    // Does not wait: the close runs on the loop after whatever is queued before it. The
    // label goes at once, so nothing that runs before the close finds the window (a page
    // command or a tray item, which GLib runs straight away) and reuses it.
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(impl_->labels_m);
        auto it = impl_->live_labels.find(label);
        if (it == impl_->live_labels.end()) return fail(window_missing(label));
        serial = it->second;
        impl_->live_labels.erase(it);
    }
    bool posted = impl_->queue.post(
        [d = impl_.get(), l = std::string(label), serial] { close_window_now(*d, l, serial); });
    return posted ? Status::success() : Status(fail(kLoopEnded));
}

Status Gtk::focus_window(std::string_view label) {
    return impl_->window_call<Status>(label, [this](WindowState& w) {
        GtkWindow* win = GTK_WINDOW(w.window.get());
        // The event that asked for the focus, if any: with its time the window manager can
        // tell an answer to the user's click from a window pushing itself forward.
        const guint32 time = gtk_get_current_event_time();
        // Presenting a hidden window shows it: one whose page loads again waits for it.
        if (w.loading_again && !gtk_widget_get_visible(w.window.get())) {
            w.show_when_loaded = true;
            w.focus_when_loaded = true;
            w.focus_time = time;
            wait_for_page(*impl_, w);
            return Status::success();
        }
        gtk_window_present_with_time(win, time);
        return Status::success();
    });
}

Status Gtk::unminimize_window(std::string_view label) {
    return impl_->window_call<Status>(label, [](WindowState& w) {
        gtk_window_deiconify(GTK_WINDOW(w.window.get()));
        return Status::success();
    });
}

Status Gtk::set_window_size(std::string_view label, LogicalSize size) {
    return impl_->window_call<Status>(label, [size](WindowState& w) -> Status {
        if (!is_valid_scale_factor(size.width) || !is_valid_scale_factor(size.height))
            return fail(texts::kInvalidWindowSize);
        apply_size(w, size.width, size.height);
        return Status::success();
    });
}

Status Gtk::set_window_position(std::string_view label, Position position) {
    return impl_->window_call<Status>(label, [position](WindowState& w) {
        GtkWindow* win = GTK_WINDOW(w.window.get());
        if (auto* p = std::get_if<PhysicalPosition>(&position)) {
            double s = gdk_scale(w.window.get());
            gtk_window_move(win, to_int(p->x / s), to_int(p->y / s));
        } else {
            auto& l = std::get<LogicalPosition>(position);
            gtk_window_move(win, to_int(l.x), to_int(l.y));
        }
        return Status::success();
    });
}

Result<bool> Gtk::window_is_visible(std::string_view label) {
    return impl_->window_call<Result<bool>>(label, [](WindowState& w) { return Result<bool>(shows(w)); });
}

Result<double> Gtk::window_scale_factor(std::string_view label) {
    return impl_->window_call<Result<double>>(label,
                                              [](WindowState& w) { return Result<double>(gdk_scale(w.window.get())); });
}

Result<PhysicalSize> Gtk::window_outer_size(std::string_view label) {
    return impl_->window_call<Result<PhysicalSize>>(label, [](WindowState& w) {
        double s = gdk_scale(w.window.get());
        GdkWindow* gdk = gtk_widget_get_window(w.window.get());
        if (gdk && gtk_widget_get_mapped(w.window.get())) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return Result<PhysicalSize>(
                to_physical(LogicalSize{static_cast<double>(frame.width), static_cast<double>(frame.height)}, s));
        }
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window.get()), &width, &height);
        return Result<PhysicalSize>(
            to_physical(LogicalSize{static_cast<double>(width), static_cast<double>(height)}, s));
    });
}

Result<Theme> Gtk::window_theme(std::string_view label) {
    return impl_->window_call<Result<Theme>>(label, [](WindowState&) { return Result<Theme>(current_theme()); });
}

Status Gtk::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
    return impl_->window_call<Status>(label, [handler = std::move(handler)](WindowState& w) mutable {
        w.on_window_event = std::move(handler);
        return Status::success();
    });
}

Status Gtk::start_dragging(std::string_view label) {
    return impl_->window_call<Status>(label, [](WindowState& w) -> Status {
        GtkWidget* widget = w.window.get();
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return fail("no pointer to drag the window with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The window manager moves the window until the button that is held goes up.
        gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, x, y, GDK_CURRENT_TIME);
        return Status::success();
    });
}

Status Gtk::toggle_maximize(std::string_view label) {
    return impl_->window_call<Status>(label, [](WindowState& w) {
        // Only a window the user may resize and maximise changes.
        if (!w.resizable || !w.maximizable) return Status::success();
        GtkWindow* win = GTK_WINDOW(w.window.get());
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
        return Status::success();
    });
}

Result<Json> Gtk::evaluate(std::string_view label, std::string script, std::chrono::milliseconds timeout) {
    struct Pending {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<Json>> result;
        void finish(Result<Json> r) {
            {
                std::lock_guard lock(m);
                if (!result) result.emplace(std::move(r));
            }
            cv.notify_all();
        }
    };
    // The reply comes through the loop, so a caller on it would wait out the whole timeout.
    if (impl_->is_loop_thread()) return fail("evaluate called from the event-loop thread");
    auto pending = std::make_shared<Pending>();
    auto started = impl_->window_call<Status>(label, [pending, script = std::move(script)](WindowState& w) -> Status {
        // The script's value, awaited when it is a promise, comes back as JSON text.
        std::string body = "return (async () => { " + script + " })().then(v => JSON.stringify(v === undefined ? null : v));";
        auto* keep = new std::shared_ptr<Pending>(pending);
        webkit_web_view_call_async_javascript_function(
            w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
                guarded("a script's result", [&] {
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
                    if (!value) {
                        std::string text = error ? error->message : "script failed";
                        if (error) g_error_free(error);
                        (*p)->finish(fail(text));
                        return;
                    }
                    auto owned = adopt(value);
                    g_autofree char* json = jsc_value_to_string(value);
                    Json parsed = Json::parse(json ? json : "null", nullptr, false);
                    if (parsed.is_discarded()) (*p)->finish(fail("the script's value is not JSON"));
                    else (*p)->finish(std::move(parsed));
                });
            },
            keep);
        return Status::success();
    });
    if (!started) return fail(started.error());
    std::unique_lock lock(pending->m);
    if (!pending->cv.wait_for(lock, timeout, [&] { return pending->result.has_value(); }))
        return fail("the script did not finish in time");
    return std::move(*pending->result);
}

}  // namespace qk::runtime::gtk
