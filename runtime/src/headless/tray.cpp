// The tray icon as a record: built, changed and asked where it is on the loop thread.

#include "impl.hpp"

namespace qk::runtime::headless {

// ---- tray -------------------------------------------------------------------------------

Status Headless::build_tray(TrayBuilder b) {
    // Checks run in a fixed order: note the call, then empty id, duplicate id, icon, and menu item
    // ids. Because of this, a refused build is still noted with its tooltip and menu size. Any
    // failure leaves the tray table unchanged.
    return forward<Status>(*impl_->loop, [this, b = std::move(b)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::build_tray, b.id, Json{{"tooltip", b.tooltip}, {"menu_items", b.menu.size()}});
            !st)
            return st;
        if (b.id.empty()) return fail(texts::kTrayNeedsId);
        // A second build under an existing id is refused and the first record stays as it was.
        if (impl_->trays.count(b.id)) return fail(texts::tray_exists(b.id));
        if (auto st = check_image(b.icon); !st) return st;
        // Only entries of kind item need an id; entries of other kinds pass with an empty one.
        for (const auto& e : b.menu)
            if (e.kind == MenuEntry::Kind::item && e.id.empty()) return fail(texts::kMenuItemNeedsId);
        TrayRecord t;
        t.icon = b.icon;
        t.tooltip = b.tooltip;
        // The icon and tooltip are copied into their own fields before the builder is moved in.
        // The setters below change only those copies.
        t.builder = std::move(b);
        // The key is copied out of the record first, so the map gets its key while the whole
        // record is moved in.
        std::string id = t.builder.id;
        impl_->trays.emplace(std::move(id), std::move(t));
        return Status::success();
    });
}

// A failed forward reads as false, the same as a tray that does not exist.
bool Headless::has_tray(std::string_view id) {
    return forward<Result<bool>>(*impl_->loop, [this, i = std::string(id)]() -> Result<bool> {
               std::lock_guard lock(impl_->m);
               return impl_->trays.count(i) > 0;
           })
        .value_or(false);
}

// The call is noted with the image's width and height even when no tray has that id. The image is
// checked only after the tray is found, and a failing check keeps the old icon.
Status Headless::set_tray_icon(std::string_view id, Image image) {
    return forward<Status>(*impl_->loop, [this, i = std::string(id), image = std::move(image)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::set_tray_icon, i, Json{image.width, image.height}); !st) return st;
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        if (auto st = check_image(image); !st) return st;
        it->second.icon = std::move(image);
        return Status::success();
    });
}

// The tooltip is taken as given, with no check, once the tray exists.
Status Headless::set_tray_tooltip(std::string_view id, std::string tooltip) {
    return forward<Status>(*impl_->loop, [this, i = std::string(id), tooltip = std::move(tooltip)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::set_tray_tooltip, i, tooltip); !st) return st;
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        it->second.tooltip = std::move(tooltip);
        return Status::success();
    });
}

// A noting failure has to be rewrapped with fail(st.error()) because the return type is a Result,
// not a Status. The stored rect may itself be an empty optional.
Result<std::optional<Rect>> Headless::tray_rect(std::string_view id) {
    return forward<Result<std::optional<Rect>>>(*impl_->loop, [this, i = std::string(id)]() -> Result<std::optional<Rect>> {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::tray_rect, i, nullptr); !st) return fail(st.error());
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        return it->second.rect;
    });
}

// Only the record's menu_keyboard flag changes.
Status Headless::set_tray_menu_keyboard(std::string_view id, bool allowed) {
    return forward<Status>(*impl_->loop, [this, i = std::string(id), allowed]() -> Status {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::set_tray_menu_keyboard, i, allowed); !st) return st;
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        it->second.menu_keyboard = allowed;
        return Status::success();
    });
}

}  // namespace qk::runtime::headless
