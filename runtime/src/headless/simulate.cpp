// What a user or a page does, played by tests: page loads, window events, clicks on the
// tray icon and its menu, and page commands; and waiting for the loop to settle.

#include <future>

#include "impl.hpp"
#include "runtime/assets.hpp"
#include "runtime/bridge.hpp"

namespace qk::runtime::headless {

// The handler and the address are taken under the lock and used after it is released, so the
// handler can call back into the runtime, which takes the same lock.
Status Headless::load_page(std::string_view label, PageLoadKind kind, std::string url) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), kind, url = std::move(url)]() -> Status {
        PageLoadHandler handler;
        std::string address = url;
        bool focus = false;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->windows.find(l);
            if (it == impl_->windows.end()) return fail(window_missing(l));
            handler = it->second.builder.on_page_load;
            // An empty url falls back to the address of the window's own page.
            if (address.empty()) address = page_url(it->second.builder.page);
            // Shown now, before the handler: it sees the window as the user does.
            if (kind == PageLoadKind::finished) focus = page_loaded_again(it->second);
        }
        // move_focus takes the lock itself, so it runs only after the block above has let it go.
        if (focus) move_focus(*impl_, shared_from_this(), l);
        if (handler) handler(Window(app(), l), PageLoadEvent{kind, address});
        return Status::success();
    });
}

// Sends a start and then a finish; when the start fails, the finish is never sent.
Status Headless::load_page(std::string_view label) {
    if (auto st = load_page(label, PageLoadKind::started); !st) return st;
    return load_page(label, PageLoadKind::finished);
}

// Only a focused event changes the recorded focus; every kind reaches the window's handler, which
// runs outside the lock.
Status Headless::send_window_event(std::string_view label, WindowEvent event) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), event]() -> Status {
        WindowEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->windows.find(l);
            if (it == impl_->windows.end()) return fail(window_missing(l));
            if (event.kind == WindowEvent::Kind::focused) it->second.focused = event.focused;
            handler = it->second.builder.on_window_event;
        }
        if (handler) handler(Window(app(), l), event);
        return Status::success();
    });
}

// An unknown tray id fails without calling any handler.
Status Headless::click_tray(TrayIconEvent event) {
    return forward<Status>(*impl_->loop, [this, event]() -> Status {
        TrayEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->trays.find(event.id);
            if (it == impl_->trays.end()) return fail(tray_missing(event.id));
            handler = it->second.builder.on_tray_event;
        }
        if (handler) handler(app(), event);
        return Status::success();
    });
}

Status Headless::choose_menu(std::string_view tray_id, std::string_view item_id) {
    return forward<Status>(*impl_->loop, [this, t = std::string(tray_id), i = std::string(item_id)]() -> Status {
        MenuEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->trays.find(t);
            if (it == impl_->trays.end()) return fail(tray_missing(t));
            bool found = false;
            // Only item entries count, so a non-item entry with the same id is never chosen.
            for (auto& e : it->second.builder.menu) found = found || (e.kind == MenuEntry::Kind::item && e.id == i);
            if (!found) return fail("no menu item `" + i + "` in tray icon `" + t + "`");
            handler = it->second.builder.on_menu_event;
        }
        if (handler) handler(app(), MenuEvent{i});
        return Status::success();
    });
}

// The promise is shared with the responder, so whoever answers the command, now or later on the
// loop, fulfils the returned future.
std::future<CommandOutcome> Headless::invoke(std::string_view label, std::string name, Json args, bool local_origin) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    Responder responder(name, [promise](CommandOutcome o) { promise->set_value(std::move(o)); });
    CommandRequest request{std::string(label), std::move(name), std::move(args), false, local_origin};
    // Weak, so a queued command does not keep the runtime alive; when it is gone by the time the
    // task runs, nothing is routed.
    std::weak_ptr<Headless> weak = shared_from_this();
    bool posted = impl_->loop->post([weak, request = std::move(request), responder]() mutable {
        if (auto self = weak.lock()) route_command(*self, self->impl_->dispatcher, std::move(request), responder);
    });
    // A loop that has already stopped rejects the command at once with the loop-ended text.
    if (!posted) responder.reject(kLoopEnded);
    return future;
}

// Blocks until the loop has nothing left to run, including events that handlers queued.
void Headless::drain() { impl_->loop->wait_idle(); }

// Returns what the loop's own wait answers, giving up once `limit` has passed.
bool Headless::wait_for_loop_backlog(std::size_t count, std::chrono::milliseconds limit) {
    return impl_->loop->wait_for_queued(count, limit);
}

}  // namespace qk::runtime::headless
