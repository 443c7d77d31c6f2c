// The tray icon: a GtkStatusIcon, which X11 panels show through the XEmbed system-tray
// protocol. Button presses and releases become click events carrying the icon's
// rectangle; the menu opens when the right button (or, when asked, the left one) is
// released.
//
// GtkStatusIcon is deprecated in GTK 3 (GNOME dropped the XEmbed tray), but it is the one
// tray icon that reports left clicks and its own rectangle, which the panel's placement
// needs; the deprecation warnings are therefore silenced for this file only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "guard.hpp"
#include "impl.hpp"

namespace qk::runtime::gtk {
namespace {

MouseButton button_of(guint b) {
    switch (b) {
        case 2: return MouseButton::middle;
        case 3: return MouseButton::right;
        default: return MouseButton::left;
    }
}

double screen_scale() {
    GdkWindow* root = gdk_get_default_root_window();
    int s = root ? gdk_window_get_scale_factor(root) : 1;
    return s > 0 ? s : 1;
}

TrayIconEvent button_event(TrayState& t, GdkEventButton* e) {
    TrayIconEvent ev;
    ev.id = t.id;
    ev.button = button_of(e->button);
    double s = screen_scale();
    ev.position = {e->x_root * s, e->y_root * s};
    if (auto r = tray_geometry(t)) ev.rect = *r;
    return ev;
}

void report(TrayState& t, const TrayIconEvent& e) {
    if (!t.on_tray_event) return;
    TrayEventHandler handler = t.on_tray_event;
    handler(t.owner->app(), e);
}

// Next to the icon, as the tray places its menus.
void popup(TrayState& t, guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(t.menu.get()), nullptr, nullptr, gtk_status_icon_position_menu, t.icon.get(), button,
                   time);
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    return guarded<gboolean>("a tray click", TRUE, [&] {
        auto& t = *static_cast<TrayState*>(data);
        TrayIconEvent ev = button_event(t, e);
        if (e->type == GDK_2BUTTON_PRESS) {
            ev.kind = TrayIconEvent::Kind::double_click;
        } else if (e->type == GDK_BUTTON_PRESS) {
            ev.kind = TrayIconEvent::Kind::click;
            ev.button_state = MouseButtonState::down;
        } else {
            return TRUE;
        }
        report(t, ev);
        // Handled here, so GTK opens no menu on the press: menus open on the release.
        return TRUE;
    });
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    return guarded<gboolean>("a tray click", TRUE, [&] {
        auto& t = *static_cast<TrayState*>(data);
        TrayIconEvent ev = button_event(t, e);
        ev.kind = TrayIconEvent::Kind::click;
        ev.button_state = MouseButtonState::up;
        report(t, ev);
        // The button is already up, so the menu takes the next click (button 0).
        if (e->button == 3 || (e->button == 1 && t.menu_on_left_click)) popup(t, 0, e->time);
        return TRUE;
    });
}

// The keyboard's menu key on a focused icon.
void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
    guarded("a tray menu", [&] { popup(*static_cast<TrayState*>(data), button, time); });
}

void on_item(GtkMenuItem*, gpointer data) {
    guarded("a tray menu item", [&] {
        auto& item = *static_cast<TrayItem*>(data);
        TrayState* t = item.owner->tray(item.tray_id);
        if (!t || !t->on_menu_event) return;
        MenuEventHandler handler = t->on_menu_event;
        handler(item.owner->app(), MenuEvent{item.id});
    });
}

}  // namespace

std::optional<Rect> tray_geometry(TrayState& t) {
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    GtkOrientation orientation;
    if (!gtk_status_icon_get_geometry(t.icon.get(), &screen, &area, &orientation)) return std::nullopt;
    double s = screen_scale();
    return Rect{PhysicalPositionF{area.x * s, area.y * s}, PhysicalSizeF{area.width * s, area.height * s}};
}

bool tray_menu_visible(TrayState& t) { return gtk_widget_get_mapped(t.menu.get()) != FALSE; }

std::optional<ScreenRect> tray_item_rect(TrayState& t, std::string_view item_id) {
    for (auto& item : t.items) {
        if (item.id != item_id) continue;
        GtkWidget* top = gtk_widget_get_toplevel(item.widget);
        GdkWindow* top_window = top ? gtk_widget_get_window(top) : nullptr;
        if (!top_window || !gtk_widget_get_mapped(item.widget)) return std::nullopt;
        int tx = 0, ty = 0, ox = 0, oy = 0;
        if (!gtk_widget_translate_coordinates(item.widget, top, 0, 0, &tx, &ty)) return std::nullopt;
        gdk_window_get_origin(top_window, &ox, &oy);
        GtkAllocation a;
        gtk_widget_get_allocation(item.widget, &a);
        double s = screen_scale();
        return ScreenRect{static_cast<int>((ox + tx) * s), static_cast<int>((oy + ty) * s),
                          static_cast<int>(a.width * s), static_cast<int>(a.height * s)};
    }
    return std::nullopt;
}

Status change_tray_icon(TrayState& t, const Image& image) {
    if (auto st = check_image(image); !st) return st;
    auto pixbuf = pixbuf_from_image(image);
    gtk_status_icon_set_from_pixbuf(t.icon.get(), pixbuf.get());
    return Status::success();
}

Status create_tray(Gtk::Impl& d, TrayBuilder b) {
    if (b.id.empty()) return fail("a tray icon needs an id");
    if (d.trays.count(b.id)) return fail("a tray icon with id `" + b.id + "` already exists");
    if (auto st = check_image(b.icon); !st) return st;
    for (const auto& e : b.menu)
        if (e.kind == MenuEntry::Kind::item && e.id.empty()) return fail("a menu item needs an id");

    auto t = std::make_unique<TrayState>();
    t->owner = &d;
    t->id = b.id;
    t->menu_on_left_click = b.show_menu_on_left_click;
    t->on_menu_event = std::move(b.on_menu_event);
    t->on_tray_event = std::move(b.on_tray_event);

    t->menu = retain(gtk_menu_new());
    for (const auto& e : b.menu) {
        GtkWidget* widget = e.kind == MenuEntry::Kind::separator ? gtk_separator_menu_item_new()
                                                                 : gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(t->menu.get()), widget);
        gtk_widget_show(widget);
        if (e.kind == MenuEntry::Kind::item) {
            TrayItem& item = t->items.emplace_back(TrayItem{&d, t->id, e.id, widget});
            g_signal_connect(widget, "activate", G_CALLBACK(on_item), &item);
        }
    }

    auto pixbuf = pixbuf_from_image(b.icon);
    t->icon = adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* icon = t->icon.get();
    gtk_status_icon_set_name(icon, d.config.identifier.c_str());
    gtk_status_icon_set_title(icon, d.config.product_name.c_str());
    if (!b.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon, b.tooltip.c_str());
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), t.get());
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), t.get());
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), t.get());
    gtk_status_icon_set_visible(icon, TRUE);
    std::string id = t->id;
    d.trays.emplace(std::move(id), std::move(t));
    return Status::success();
}

void destroy_all_trays(Gtk::Impl& d) {
    for (auto& [id, t] : d.trays) {
        g_signal_handlers_disconnect_by_data(t->icon.get(), t.get());
        for (auto& item : t->items) g_signal_handlers_disconnect_by_data(item.widget, &item);
        gtk_status_icon_set_visible(t->icon.get(), FALSE);
        gtk_widget_destroy(t->menu.get());
    }
    d.trays.clear();
}

// ---- Runtime: tray -------------------------------------------------------------------------

Status Gtk::build_tray(TrayBuilder builder) {
    return impl_->on_loop<Status>([this, b = std::move(builder)]() mutable { return create_tray(*impl_, std::move(b)); });
}

bool Gtk::has_tray(std::string_view id) {
    return impl_->on_loop<Result<bool>>([this, i = std::string(id)]() -> Result<bool> {
                     return impl_->tray(i) != nullptr;
                 })
        .value_or(false);
}

namespace {
template <class R, class F>
R tray_call(Gtk::Impl& d, std::string_view id, F act) {
    return d.on_loop<R>([&d, i = std::string(id), act = std::move(act)]() mutable -> R {
        TrayState* t = d.tray(i);
        if (!t) return R(fail(tray_missing(i)));
        return act(*t);
    });
}
}  // namespace

Status Gtk::set_tray_icon(std::string_view id, Image image) {
    return tray_call<Status>(*impl_, id, [image = std::move(image)](TrayState& t) { return change_tray_icon(t, image); });
}

Status Gtk::set_tray_tooltip(std::string_view id, std::string tooltip) {
    return tray_call<Status>(*impl_, id, [tooltip = std::move(tooltip)](TrayState& t) {
        gtk_status_icon_set_tooltip_text(t.icon.get(), tooltip.empty() ? nullptr : tooltip.c_str());
        return Status::success();
    });
}

Result<std::optional<Rect>> Gtk::tray_rect(std::string_view id) {
    return tray_call<Result<std::optional<Rect>>>(
        *impl_, id, [](TrayState& t) { return Result<std::optional<Rect>>(tray_geometry(t)); });
}

Result<bool> Gtk::tray_embedded(std::string_view id) {
    return tray_call<Result<bool>>(*impl_, id, [](TrayState& t) {
        return Result<bool>(gtk_status_icon_is_embedded(t.icon.get()) != FALSE);
    });
}

Result<bool> Gtk::tray_menu_open(std::string_view id) {
    return tray_call<Result<bool>>(*impl_, id, [](TrayState& t) { return Result<bool>(tray_menu_visible(t)); });
}

Result<ScreenRect> Gtk::tray_menu_item_rect(std::string_view id, std::string_view item_id) {
    return tray_call<Result<ScreenRect>>(*impl_, id, [item = std::string(item_id)](TrayState& t) -> Result<ScreenRect> {
        auto r = tray_item_rect(t, item);
        if (!r) return fail("menu item `" + item + "` is not on screen");
        return *r;
    });
}

}  // namespace qk::runtime::gtk
