// The tray icon: a GtkStatusIcon, which X11 panels show through the XEmbed system-tray
// protocol. Button presses and releases become click events carrying the icon's
// rectangle; the menu opens when the right button (or, when asked, the left one) is
// released.
//
// GtkStatusIcon is deprecated in GTK 3 (GNOME dropped the XEmbed tray), but it is the one
// tray icon that reports left clicks and its own rectangle, which the panel's placement
// needs; the deprecation warnings are therefore silenced for this file only.
//
// The menu is not a GtkMenu. A GtkMenu takes the keyboard as well as the pointer while it
// is open, and it does not open at all while another client holds the keyboard: during a
// keyboard lock (which is such a grab) a right click would show nothing, and a lock that
// engages while a GtkMenu is open could not get the keyboard. This menu is a popup window
// of plain items that opens in every phase: an item is chosen with the mouse and a click
// anywhere else closes it. While the program allows it (no lock arming or running) the
// menu takes the keyboard too, as a desktop menu does: Up and Down move through the items,
// Enter chooses, Escape closes. Otherwise it grabs the pointer only and the keyboard stays
// wherever it is (with a lock, that is nowhere); withdrawing the keyboard closes an open
// menu, so the lock's own grab never meets the menu's.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <algorithm>
#include <iterator>
#include <optional>

#include "guard.hpp"
#include "impl.hpp"

namespace qk::runtime::gtk {
namespace {

// The icon reports the three buttons a tray knows; the others (a mouse's side buttons)
// are no click of the icon at all.
std::optional<MouseButton> button_of(guint b) {
    switch (b) {
        case 1: return MouseButton::left;
        case 2: return MouseButton::middle;
        case 3: return MouseButton::right;
        default: return std::nullopt;
    }
}

double screen_scale() {
    GdkWindow* root = gdk_get_default_root_window();
    int s = root ? gdk_window_get_scale_factor(root) : 1;
    return s > 0 ? s : 1;
}

TrayIconEvent button_event(TrayState& t, GdkEventButton* e, MouseButton button) {
    TrayIconEvent ev;
    ev.id = t.id;
    ev.button = button;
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

constexpr const char* kMenuStyle = R"css(
window.qk-tray-menu { background-color: @theme_base_color; border: 1px solid alpha(@theme_fg_color, 0.25); }
window.qk-tray-menu > box { padding: 4px 0; }
window.qk-tray-menu button { border: none; border-radius: 0; box-shadow: none; background-image: none;
  background-color: transparent; padding: 5px 20px 5px 14px; min-height: 0; }
window.qk-tray-menu button label { color: @theme_fg_color; }
window.qk-tray-menu button.qk-selected { background-color: @theme_selected_bg_color; }
window.qk-tray-menu button.qk-selected label { color: @theme_selected_fg_color; }
window.qk-tray-menu separator { margin: 4px 0; }
)css";

void install_menu_style() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kMenuStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// One item is drawn selected at a time, whether the pointer or the keyboard chose it.
void select_item(TrayState& t, TrayItem* item) {
    if (t.selected == item) return;
    if (t.selected) gtk_style_context_remove_class(gtk_widget_get_style_context(t.selected->widget), "qk-selected");
    t.selected = item;
    if (item) gtk_style_context_add_class(gtk_widget_get_style_context(item->widget), "qk-selected");
}

// The item after (or before) the selected one, round the end; the first (or the last)
// when none is selected.
TrayItem* step_from_selected(TrayState& t, bool forward) {
    if (t.items.empty()) return nullptr;
    if (!t.selected) return forward ? &t.items.front() : &t.items.back();
    auto it = std::find_if(t.items.begin(), t.items.end(), [&](const TrayItem& i) { return &i == t.selected; });
    if (forward) return ++it == t.items.end() ? &t.items.front() : &*it;
    return it == t.items.begin() ? &t.items.back() : &*std::prev(it);
}

void close_menu(TrayState& t) {
    GtkWidget* menu = t.menu.get();
    if (!gtk_widget_get_visible(menu)) return;
    gtk_grab_remove(menu);
    if (t.menu_grabbed) {
        GdkDisplay* display = gtk_widget_get_display(menu);
        gdk_seat_ungrab(gdk_display_get_default_seat(display));
        // Sent now, not at the loop's next turn: whoever closed the menu may grab next.
        gdk_display_flush(display);
    }
    t.menu_grabbed = false;
    t.menu_has_keyboard = false;
    select_item(t, nullptr);
    gtk_widget_hide(menu);
    // Last: the windows' handlers run here, and what they do may open the menu again.
    report_held_focus_losses(*t.owner);
}

bool inside_menu(TrayState& t, double x_root, double y_root) {
    GdkWindow* window = gtk_widget_get_window(t.menu.get());
    if (!window) return false;
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    return x_root >= x && y_root >= y && x_root < x + gdk_window_get_width(window) &&
           y_root < y + gdk_window_get_height(window);
}

// Opens the menu with its corner at (x, y) (GDK coordinates), flipped left or up where it
// would leave the monitor. `trigger` is the event that asked for it, when there is one.
void open_menu(TrayState& t, int x, int y, const GdkEvent* trigger) {
    GtkWidget* menu = t.menu.get();
    close_menu(t);
    GtkRequisition size{};
    gtk_widget_get_preferred_size(menu, nullptr, &size);
    GdkDisplay* display = gtk_widget_get_display(menu);
    GdkRectangle area{x, y, size.width, size.height};
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) gdk_monitor_get_geometry(monitor, &area);
    int left = x + size.width > area.x + area.width ? x - size.width : x;
    int top = y + size.height > area.y + area.height ? y - size.height : y;
    left = std::max(left, area.x);
    top = std::max(top, area.y);
    gtk_window_move(GTK_WINDOW(menu), left, top);
    gtk_widget_show(menu);
    // The pointer, so that clicks elsewhere close the menu; the keyboard too when the
    // program allows it. Another client holding the keyboard leaves the menu the pointer.
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkWindow* window = gtk_widget_get_window(menu);
    auto grab = [&](GdkSeatCapabilities what) {
        return gdk_seat_grab(seat, window, what, TRUE, nullptr, trigger, nullptr, nullptr) == GDK_GRAB_SUCCESS;
    };
    t.menu_has_keyboard = t.menu_keyboard && grab(GDK_SEAT_CAPABILITY_ALL);
    t.menu_grabbed = t.menu_has_keyboard || grab(GDK_SEAT_CAPABILITY_ALL_POINTING);
    // Our own windows' events come to the menu too, so a click on the icon or the panel
    // closes it as well, and keys typed while one of them has the focus reach the menu.
    // Without the pointer grab the menu still works; it then closes when an item is chosen
    // or the icon is clicked.
    gtk_grab_add(menu);
}

gboolean on_menu_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    return guarded<gboolean>("a click beside the tray menu", TRUE, [&]() -> gboolean {
        auto& t = *static_cast<TrayState*>(data);
        if (inside_menu(t, e->x_root, e->y_root)) return FALSE;  // between two items
        close_menu(t);
        t.swallow_icon_release = true;
        return TRUE;
    });
}

gboolean on_menu_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("a lost tray menu grab", [&] {
        auto& t = *static_cast<TrayState*>(data);
        t.menu_grabbed = false;
        t.menu_has_keyboard = false;
        close_menu(t);
    });
    return FALSE;
}

// The menu answers keys only while it holds the keyboard: a pointer-only menu leaves them
// alone even when one of our own windows has the focus and GTK passes them on to it.
gboolean on_menu_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    return guarded<gboolean>("a key in the tray menu", TRUE, [&]() -> gboolean {
        auto& t = *static_cast<TrayState*>(data);
        if (!t.menu_has_keyboard) return FALSE;
        switch (e->keyval) {
            case GDK_KEY_Down:
            case GDK_KEY_KP_Down: select_item(t, step_from_selected(t, true)); return TRUE;
            case GDK_KEY_Up:
            case GDK_KEY_KP_Up: select_item(t, step_from_selected(t, false)); return TRUE;
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter:
                if (t.selected) gtk_button_clicked(GTK_BUTTON(t.selected->widget));
                return TRUE;
            case GDK_KEY_Escape: close_menu(t); return TRUE;
            default: return FALSE;
        }
    });
}

gboolean on_item_enter(GtkWidget*, GdkEventCrossing*, gpointer data) {
    guarded("the pointer on a tray menu item", [&] {
        auto& item = *static_cast<TrayItem*>(data);
        if (TrayState* t = item.owner->tray(item.tray_id)) select_item(*t, &item);
    });
    return FALSE;
}

gboolean on_item_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    guarded("the pointer off a tray menu item", [&] {
        auto& item = *static_cast<TrayItem*>(data);
        TrayState* t = item.owner->tray(item.tray_id);
        if (t && t->selected == &item) select_item(*t, nullptr);
    });
    return FALSE;
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    return guarded<gboolean>("a tray click", TRUE, [&] {
        auto& t = *static_cast<TrayState*>(data);
        t.swallow_icon_release = false;
        const std::optional<MouseButton> button = button_of(e->button);
        if (!button) return TRUE;
        TrayIconEvent ev = button_event(t, e, *button);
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
        if (t.swallow_icon_release) {
            t.swallow_icon_release = false;
            return TRUE;
        }
        const std::optional<MouseButton> button = button_of(e->button);
        if (!button) return TRUE;
        TrayIconEvent ev = button_event(t, e, *button);
        ev.kind = TrayIconEvent::Kind::click;
        ev.button_state = MouseButtonState::up;
        report(t, ev);
        if (e->button == 3 || (e->button == 1 && t.menu_on_left_click))
            open_menu(t, static_cast<int>(e->x_root), static_cast<int>(e->y_root), reinterpret_cast<GdkEvent*>(e));
        return TRUE;
    });
}

// The keyboard's menu key on a focused icon: the menu opens at the icon.
void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
    guarded("a tray menu", [&] {
        auto& t = *static_cast<TrayState*>(data);
        GdkScreen* screen = nullptr;
        GdkRectangle area{};
        GtkOrientation orientation;
        if (!gtk_status_icon_get_geometry(t.icon.get(), &screen, &area, &orientation)) return;
        open_menu(t, area.x, area.y, nullptr);
    });
}

void on_item(GtkButton*, gpointer data) {
    guarded("a tray menu item", [&] {
        auto& item = *static_cast<TrayItem*>(data);
        TrayState* t = item.owner->tray(item.tray_id);
        if (!t) return;
        // Closed first: what the item does (a lock, say) finds the pointer free.
        close_menu(*t);
        if (!t->on_menu_event) return;
        MenuEventHandler handler = t->on_menu_event;
        handler(item.owner->app(), MenuEvent{item.id});
    });
}

GtkWidget* build_menu(TrayState& t, const std::vector<MenuEntry>& entries, const std::string& title) {
    install_menu_style();
    GtkWidget* menu = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(menu);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_role(window, "tray-menu");
    gtk_window_set_resizable(window, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(menu), "qk-tray-menu");
    atk_object_set_role(gtk_widget_get_accessible(menu), ATK_ROLE_POPUP_MENU);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    for (const auto& e : entries) {
        if (e.kind == MenuEntry::Kind::separator) {
            gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
            continue;
        }
        GtkWidget* item = gtk_button_new_with_label(e.text.c_str());
        gtk_button_set_relief(GTK_BUTTON(item), GTK_RELIEF_NONE);
        gtk_widget_set_focus_on_click(item, FALSE);
        gtk_widget_set_can_focus(item, FALSE);
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_LABEL(label))
            gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        atk_object_set_role(gtk_widget_get_accessible(item), ATK_ROLE_MENU_ITEM);
        gtk_box_pack_start(GTK_BOX(box), item, FALSE, FALSE, 0);
        TrayItem& entry = t.items.emplace_back(TrayItem{t.owner, t.id, e.id, item});
        g_signal_connect(item, "clicked", G_CALLBACK(on_item), &entry);
        g_signal_connect(item, "enter-notify-event", G_CALLBACK(on_item_enter), &entry);
        g_signal_connect(item, "leave-notify-event", G_CALLBACK(on_item_leave), &entry);
    }
    gtk_container_add(GTK_CONTAINER(menu), box);
    gtk_widget_show_all(box);
    gtk_widget_add_events(menu, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(menu, "button-press-event", G_CALLBACK(on_menu_press), &t);
    g_signal_connect(menu, "grab-broken-event", G_CALLBACK(on_menu_grab_broken), &t);
    g_signal_connect(menu, "key-press-event", G_CALLBACK(on_menu_key), &t);
    return menu;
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

bool tray_menu_has_keyboard(Gtk::Impl& d) {
    return std::any_of(d.trays.begin(), d.trays.end(), [](const auto& t) { return t.second->menu_has_keyboard; });
}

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
    if (b.id.empty()) return fail(texts::kTrayNeedsId);
    if (d.trays.count(b.id)) return fail(texts::tray_exists(b.id));
    if (auto st = check_image(b.icon); !st) return st;
    for (const auto& e : b.menu)
        if (e.kind == MenuEntry::Kind::item && e.id.empty()) return fail(texts::kMenuItemNeedsId);

    auto t = std::make_unique<TrayState>();
    t->owner = &d;
    t->id = b.id;
    t->menu_on_left_click = b.show_menu_on_left_click;
    t->on_menu_event = std::move(b.on_menu_event);
    t->on_tray_event = std::move(b.on_tray_event);

    t->menu = retain(build_menu(*t, b.menu, d.config.product_name));

    auto pixbuf = pixbuf_from_image(b.icon);
    t->icon = adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* icon = t->icon.get();
    name_tray_icon(icon, d.config.identifier);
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
        close_menu(*t);
        g_signal_handlers_disconnect_by_data(t->icon.get(), t.get());
        g_signal_handlers_disconnect_by_data(t->menu.get(), t.get());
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

Status Gtk::set_tray_menu_keyboard(std::string_view id, bool allowed) {
    return tray_call<Status>(*impl_, id, [allowed](TrayState& t) {
        const bool withdrawn = t.menu_keyboard && !allowed;
        t.menu_keyboard = allowed;
        // An open menu may hold the keyboard: it closes and gives its grabs back before
        // whatever withdrew the keyboard goes on.
        if (withdrawn) close_menu(t);
        return Status::success();
    });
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
