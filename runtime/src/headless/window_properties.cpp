// A headless window's properties: size and position (with the events they send), what it
// answers about itself, its event handler, its pages' listeners, dragging and maximising.

#include "impl.hpp"

namespace qk::runtime::headless {

namespace {

// Tags the value "physical" or "logical" so the noted detail keeps which kind of position the
// caller passed.
Json position_json(const Position& p) {
    if (auto* ph = std::get_if<PhysicalPosition>(&p)) return Json{{"physical", {ph->x, ph->y}}};
    auto& lg = std::get<LogicalPosition>(p);
    return Json{{"logical", {lg.x, lg.y}}};
}

}  // namespace

// Each side must pass is_valid_scale_factor or the size is refused. The resized event is only set
// once the record changes, so a refused size sends no event. The event is queued after window_call
// returns, outside the callback.
Status Headless::set_window_size(std::string_view label, LogicalSize size) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), size] {
        std::optional<WindowEvent> event;
        auto st = window_call<Status>(*impl_, Op::set_size, l, Json{size.width, size.height}, [&](WindowRecord& w) -> Status {
            if (!is_valid_scale_factor(size.width) || !is_valid_scale_factor(size.height))
                return fail(texts::kInvalidWindowSize);
            w.inner_size = size;
            WindowEvent e;
            e.kind = WindowEvent::Kind::resized;
            // The stored size stays logical. The event reports it in physical units at the
            // window's stored scale factor.
            e.size = runtime::to_physical(size, w.scale_factor);
            event = e;
            return Status::success();
        });
        // shared_from_this requires the runtime to be owned by a shared_ptr.
        if (event) queue_window_event(shared_from_this(), *impl_->loop, l, *event);
        return st;
    });
}

// A physical position is stored as it is; a logical one goes through the runtime's own
// to_physical. The scale factor is then taken afresh at the new position. The moved event always
// reports the physical position.
Status Headless::set_window_position(std::string_view label, Position position) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), position] {
        std::optional<WindowEvent> event;
        auto st = window_call<Status>(*impl_, Op::set_position, l, position_json(position), [&](WindowRecord& w) {
            if (auto* p = std::get_if<PhysicalPosition>(&position)) w.position = *p;
            else w.position = impl_->to_physical(std::get<LogicalPosition>(position));
            w.scale_factor = impl_->scale_at_physical(w.position.x, w.position.y);
            WindowEvent e;
            e.kind = WindowEvent::Kind::moved;
            e.position = w.position;
            event = e;
            return Status::success();
        });
        if (event) queue_window_event(shared_from_this(), *impl_->loop, l, *event);
        return st;
    });
}

// A window whose show waits for its page to load again already counts as visible here, before
// visible is set.
Result<bool> Headless::window_is_visible(std::string_view label) {
    return forward<Result<bool>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<bool>>(*impl_, Op::is_visible, l, nullptr,
                                         [](WindowRecord& w) { return Result<bool>(w.visible || w.show_when_loaded); });
    });
}

// The factor is worked out from the current position, not read from the stored scale_factor.
Result<double> Headless::window_scale_factor(std::string_view label) {
    return forward<Result<double>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<double>>(*impl_, Op::scale_factor, l, nullptr, [&](WindowRecord& w) {
            return Result<double>(impl_->scale_at_physical(w.position.x, w.position.y));
        });
    });
}

// The logical inner size is converted at the scale found at the window's position. No frame is
// added.
Result<PhysicalSize> Headless::window_outer_size(std::string_view label) {
    return forward<Result<PhysicalSize>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<PhysicalSize>>(*impl_, Op::outer_size, l, nullptr, [&](WindowRecord& w) {
            double s = impl_->scale_at_physical(w.position.x, w.position.y);
            return Result<PhysicalSize>(runtime::to_physical(w.inner_size, s));
        });
    });
}

// The theme is the runtime's, the same for every window. An unknown label still fails through
// window_call.
Result<Theme> Headless::window_theme(std::string_view label) {
    return forward<Result<Theme>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<Theme>>(*impl_, Op::theme, l, nullptr,
                                          [&](WindowRecord&) { return Result<Theme>(impl_->theme); });
    });
}

// The handler replaces the one from the builder. request_close reads it again after
// close_requested, so a replacement made during that event receives destroyed.
Status Headless::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), handler = std::move(handler)]() mutable {
        return window_call<Status>(*impl_, Op::set_window_event_handler, l, nullptr, [&](WindowRecord& w) {
            w.builder.on_window_event = std::move(handler);
            return Status::success();
        });
    });
}

// Ids come from one counter shared by all windows, so no two listeners get the same id. The
// handler number is only noted, not stored. on_page_listen is called only when the listen
// succeeded.
Result<std::uint64_t> Headless::listen(std::string_view label, std::string_view event, std::uint64_t handler) {
    return forward<Result<std::uint64_t>>(*impl_->loop, [this, l = std::string(label), ev = std::string(event), handler] {
        auto id = window_call<Result<std::uint64_t>>(*impl_, Op::listen, l, Json{{"event", ev}, {"handler", handler}},
                                                     [&](WindowRecord& w) {
                                                         std::uint64_t id = impl_->next_listener++;
                                                         w.listeners.emplace_back(ev, id);
                                                         return Result<std::uint64_t>(id);
                                                     });
        if (id && impl_->on_page_listen) impl_->on_page_listen(Window(app(), l), ev);
        return id;
    });
}

// An entry goes only when both event name and id match. A call that removes nothing still
// succeeds.
Status Headless::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), ev = std::string(event), id] {
        return window_call<Status>(*impl_, Op::unlisten, l, Json{{"event", ev}, {"id", id}}, [&](WindowRecord& w) {
            std::erase_if(w.listeners, [&](auto& p) { return p.first == ev && p.second == id; });
            return Status::success();
        });
    });
}

// Dragging is only counted; position does not change.
Status Headless::start_dragging(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::start_dragging, l, nullptr, [](WindowRecord& w) {
            ++w.drag_starts;
            return Status::success();
        });
    });
}

// A window that is not both resizable and maximizable still reports success, with maximized
// unchanged.
Status Headless::toggle_maximize(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::toggle_maximize, l, nullptr, [](WindowRecord& w) {
            // Only a window the user may resize and maximise changes.
            if (w.builder.resizable && w.builder.maximizable) w.maximized = !w.maximized;
            return Status::success();
        });
    });
}

}  // namespace qk::runtime::headless
