// Windows as records, their life: built, listed, shown, hidden, focused and closed on the
// loop thread, with the events a window system would send.

#include <system_error>
#include <utility>

#include "base/thread.hpp"
#include "impl.hpp"
#include "runtime/assets.hpp"
#include "runtime/clock.hpp"

namespace qk::runtime::headless {

// Bounds how long a deferred show waits for a page to load. The record gets a wait token, and a
// detached thread sleeps until the bound, then posts a task to the loop. That task acts only if
// the record still holds the same token. A load, hide or close clears or drops the token, so the
// late task finds nothing to do.
void wait_for_page(Headless::Impl& d, const std::shared_ptr<Headless>& h, const std::string& label, WindowRecord& w) {
    // A later request waits within the bound of the first.
    if (w.wait != 0) return;
    const std::uint64_t wait = w.wait = d.next_wait++;
    const TimePoint until = now() + kShowWaitsForLoadAtMost;
    // The thread holds only a weak pointer, so it never keeps the runtime alive through the sleep.
    std::weak_ptr<Headless> weak = h;
    try {
        base::start_thread("show-bound", [weak, impl = &d, label, wait, until] {
            sleep_until(until);
            // Holding the runtime while posting keeps impl valid until the post returns.
            auto alive = weak.lock();
            if (!alive) return;
            // Whatever ended the wait meanwhile (the load, a hide, the window's close) ended
            // its bound.
            impl->loop->post([weak, impl, label, wait] {
                auto self = weak.lock();
                if (!self) return;
                bool focus = false;
                {
                    std::lock_guard lock(impl->m);
                    auto it = impl->windows.find(label);
                    // A missing window or a different token means the wait already ended.
                    if (it == impl->windows.end() || it->second.wait != wait) return;
                    // Focus is moved only after the lock is released, and only if the page asked
                    // for it and the window ended up visible.
                    focus = page_loaded_again(it->second);
                }
                if (focus) move_focus(*impl, self, label);
            });
        }).detach();
    } catch (const std::system_error&) {
        // Nothing would end the wait: the window shows as it is.
        page_loaded_again(w);
    }
}

// Runs when a page has loaded again, or its bound ran out. It does nothing and returns false
// unless the page was loading again, so a second call is harmless. It clears the token and
// performs a deferred show. It returns true only when focus was requested and the window is
// visible.
bool page_loaded_again(WindowRecord& w) {
    if (!w.loading_again) return false;
    w.loading_again = false;
    w.wait = 0;
    if (std::exchange(w.show_when_loaded, false)) {
        w.visible = true;
        w.minimized = false;
    }
    // focus_when_loaded is cleared even when the window stayed hidden, so a later load cannot take
    // focus for it.
    return std::exchange(w.focus_when_loaded, false) && w.visible;
}

// Checks cheaply under the lock, then posts the real work. The posted task checks everything again
// because state can change before it runs. It needs a renewal due, enough closed pages, no close
// in flight, and no window visible or waiting to show. For example, after
// renew_pages_when_hidden(3), two closes leave the renewal due and a third lets it run.
void renew_pages_soon(Headless::Impl& owner, const std::shared_ptr<Headless>& h) {
    {
        std::lock_guard lock(owner.m);
        if (!owner.renewal_due) return;
    }
    std::weak_ptr<Headless> weak = h;
    owner.loop->post([weak, impl = &owner] {
        // The runtime owns its state: while it lives, so does `impl`.
        auto self = weak.lock();
        if (!self) return;
        Headless::Impl& d = *impl;
        std::vector<std::pair<std::string, PageLoadHandler>> reloaded;
        {
            std::lock_guard lock(d.m);
            if (!d.renewal_due || d.pages_closed < d.renew_after_closed || !d.closing.empty()) return;
            for (const auto& [label, w] : d.windows)
                if (w.visible || w.show_when_loaded) return;
            Json pages = Json::array();
            for (const auto& label : d.window_order) {
                WindowRecord& w = d.windows.at(label);
                w.loading_again = true;
                pages.push_back(label);
                // Each page-load handler is copied under the lock so it can be called without it.
                reloaded.emplace_back(label, w.builder.on_page_load);
            }
            // The note's result is ignored, so a noting failure never holds back the renewal.
            base::ignore_result(d.note_locked(Op::pages_renewed, "", Json{{"pages", pages}, {"closed_pages", d.pages_closed}}),
                                "a failure set for the record changes nothing of the renewal");
            d.renewal_due = false;
            // Resetting the count means the next renewal needs a fresh run of closes.
            d.pages_closed = 0;
        }
        // Handlers run in build order, outside the lock. The page is looked up again for each one
        // because an earlier handler may have closed a later window.
        for (auto& [label, handler] : reloaded) {
            std::string url;
            {
                std::lock_guard lock(d.m);
                auto it = d.windows.find(label);
                if (it == d.windows.end()) continue;  // a handler closed it
                url = page_url(it->second.builder.page);
            }
            if (handler) handler(Window(self->app(), label), PageLoadEvent{PageLoadKind::started, url});
        }
    });
}

// Checks run in order before anything changes: note, label, duplicate label, size. Focus is moved
// only after the lock is released.
Status Headless::build_window(WindowBuilder b) {
    return forward<Status>(*impl_->loop, [this, b = std::move(b)]() mutable -> Status {
        Impl& d = *impl_;
        bool take_focus = false;
        std::string label = b.label;
        {
            std::lock_guard lock(d.m);
            Json detail{{"page", b.page},
                        {"title", b.title},
                        {"inner_size", {b.inner_size.width, b.inner_size.height}},
                        {"visible", b.visible}};
            if (auto st = d.note_locked(Op::build_window, b.label, detail); !st) return st;
            if (!is_valid_window_label(b.label))
                return fail(texts::window_label_invalid(b.label));
            if (d.windows.count(b.label)) return fail(texts::window_exists(b.label));
            if (!is_valid_scale_factor(b.inner_size.width) || !is_valid_scale_factor(b.inner_size.height))
                return fail(texts::window_inner_size_invalid(b.label));
            // With no open window to share a process with, the window's page starts one that
            // has kept nothing yet.
            if (d.windows.empty()) d.pages_closed = 0;
            WindowRecord w;
            w.visible = b.visible;
            w.inner_size = b.inner_size;
            if (b.center) {
                // Centring uses the primary monitor, or else the first monitor. With none, the
                // position stays default. A bad monitor scale counts as 1.0.
                auto mon = d.primary_locked();
                if (!mon && !d.monitors.empty()) mon = d.monitors.front();
                if (mon) {
                    double s = is_valid_scale_factor(mon->scale_factor) ? mon->scale_factor : 1.0;
                    // The scaled size is centred in the work area. For example, x 0, width 1920,
                    // inner width 800, scale 1.5 gives x = (1920 - 1200) / 2 = 360.
                    w.position = {round_to_i32(mon->work_area_position.x + (mon->work_area_size.width - b.inner_size.width * s) / 2),
                                  round_to_i32(mon->work_area_position.y + (mon->work_area_size.height - b.inner_size.height * s) / 2)};
                }
            } else if (b.position) {
                w.position = d.to_physical(*b.position);
            }
            // The scale factor is the one at the position just chosen, which is the default
            // position when neither centre nor position was asked for.
            w.scale_factor = d.scale_at_physical(w.position.x, w.position.y);
            // Only a window built both visible and focused takes focus.
            take_focus = b.visible && b.focused;
            w.builder = std::move(b);
            d.windows.emplace(label, std::move(w));
            // window_order keeps build order for window_labels and for renewal.
            d.window_order.push_back(label);
        }
        if (take_focus) move_focus(d, shared_from_this(), label);
        return Status::success();
    });
}

// Labels come in build order. A failed forward gives an empty list.
std::vector<std::string> Headless::window_labels() {
    return forward<Result<std::vector<std::string>>>(*impl_->loop, [this]() -> Result<std::vector<std::string>> {
               std::lock_guard lock(impl_->m);
               return impl_->window_order;
           })
        .value_or({});
}

// After close_window the answer is false at once, even before the close has run on the loop.
bool Headless::has_window(std::string_view label) {
    return forward<Result<bool>>(*impl_->loop, [this, l = std::string(label)]() -> Result<bool> {
               std::lock_guard lock(impl_->m);
               return impl_->windows.count(l) > 0;
           })
        .value_or(false);
}

// A hidden window whose page is loading again is not shown yet; showing waits for the load or the
// bound. Any other window is shown and unminimized at once.
Status Headless::show_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::show, l, nullptr, [&](WindowRecord& w) {
            if (w.loading_again && !w.visible) {
                w.show_when_loaded = true;
                wait_for_page(*impl_, shared_from_this(), l, w);
                return Status::success();
            }
            w.visible = true;
            w.minimized = false;
            return Status::success();
        });
    });
}

// The threshold is stored and a renewal is tried right away, in case the conditions already hold.
Status Headless::renew_pages_when_hidden(std::size_t closed_pages) {
    return forward<Status>(*impl_->loop, [this, closed_pages]() -> Status {
        {
            std::lock_guard lock(impl_->m);
            if (auto st = impl_->note_locked(Op::renew_pages, "", Json{{"closed_pages", closed_pages}}); !st) return st;
            impl_->renewal_due = true;
            impl_->renew_after_closed = closed_pages;
        }
        renew_pages_soon(*impl_, shared_from_this());
        return Status::success();
    });
}

// Clearing the token makes a pending bound task find nothing to do. If the window had focus, focus
// moves to no window. A renewal is tried only on success, since this hide may have left every
// window hidden.
Status Headless::hide_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        bool lost_focus = false;
        auto st = window_call<Status>(*impl_, Op::hide, l, nullptr, [&](WindowRecord& w) {
            w.visible = false;
            // A show that waited for the page is cancelled, and its bound with it.
            w.show_when_loaded = false;
            w.focus_when_loaded = false;
            w.wait = 0;
            lost_focus = w.focused;
            return Status::success();
        });
        if (lost_focus) move_focus(*impl_, shared_from_this(), std::nullopt);
        if (st) renew_pages_soon(*impl_, shared_from_this());
        return st;
    });
}

// Removal from the tables happens on the caller's thread; the close events come later on the loop.
// The closing entry is keyed by a fresh id, so two closes under the same label stay apart.
Status Headless::close_window(std::string_view label) {
    std::uint64_t id = 0;
    {
        // Without waiting for the loop, the window leaves the label table: from here on
        // nothing finds it by its label, and a new window may take the label before the
        // close has run.
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::close, label, nullptr); !st) return st;
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return fail(window_missing(label));
        id = impl_->next_closing++;
        impl_->closing.emplace(id, Impl::Closing{std::string(label), std::move(it->second)});
        impl_->windows.erase(it);
        std::erase(impl_->window_order, label);
    }
    std::weak_ptr<Headless> weak = shared_from_this();
    bool posted = impl_->loop->post([weak, id] {
        auto self = weak.lock();
        if (!self) return;
        Impl& d = *self->impl_;
        WindowEventHandler handler;
        std::string closed_label;
        {
            std::lock_guard lock(d.m);
            auto it = d.closing.find(id);
            // An entry already gone means nothing is left to report.
            if (it == d.closing.end()) return;
            // The handler and label are copied under the lock, and the handler is called outside
            // it.
            handler = it->second.record.builder.on_window_event;
            closed_label = it->second.label;
        }
        Window win(self->app(), closed_label);
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        if (handler) handler(win, e);
        {
            std::lock_guard lock(d.m);
            d.closing.erase(id);
            // The page counts as closed only after close_requested has been handled. Renewal also
            // waits for closing to empty, so it cannot start while a close is still in flight.
            ++d.pages_closed;
        }
        e.kind = WindowEvent::Kind::destroyed;
        if (handler) handler(win, e);
        renew_pages_soon(d, self);
    });
    // If the loop no longer takes tasks, the closing entry is dropped and the call fails with
    // kLoopEnded.
    if (!posted) {
        std::lock_guard lock(impl_->m);
        impl_->closing.erase(id);
        return fail(kLoopEnded);
    }
    return Status::success();
}

// close_requested goes out first while the window is still listed. The window is then removed only
// if it is still there.
Status Headless::request_close(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)]() -> Status {
        Impl& d = *impl_;
        WindowEventHandler handler;
        {
            std::lock_guard lock(d.m);
            auto it = d.windows.find(l);
            if (it == d.windows.end()) return fail(window_missing(l));
            handler = it->second.builder.on_window_event;
        }
        Window win(app(), l);
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        if (handler) handler(win, e);
        bool had_focus = false;
        {
            std::lock_guard lock(d.m);
            auto it = d.windows.find(l);
            // A handler that used close_window has already taken the label out, and that close
            // sends its own destroyed.
            if (it == d.windows.end()) return Status::success();  // the handler closed it already
            handler = it->second.builder.on_window_event;  // it may have been replaced
            had_focus = it->second.focused;
            d.windows.erase(it);
            std::erase(d.window_order, l);
            // The close counts toward renewal, and renew_pages_soon below may act on it.
            ++d.pages_closed;
        }
        e.kind = WindowEvent::Kind::destroyed;
        if (handler) handler(win, e);
        (void)had_focus;  // a destroyed window reports no focus loss of its own
        renew_pages_soon(*impl_, shared_from_this());
        return Status::success();
    });
}

Status Headless::focus_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        bool take = false;
        auto st = window_call<Status>(*impl_, Op::focus, l, nullptr, [&](WindowRecord& w) {
            // A hidden window stays hidden and takes no focus here (the real runtime shows
            // it), except one whose page loads again: as in the real runtime, it is shown
            // and focused once its page has loaded.
            if (w.loading_again && !w.visible) {
                w.show_when_loaded = true;
                w.focus_when_loaded = true;
                wait_for_page(*impl_, shared_from_this(), l, w);
            }
            // For a loading hidden window, take is false here, and focus follows later through
            // focus_when_loaded.
            take = w.visible;  // a hidden window cannot hold the focus
            return Status::success();
        });
        if (st && take) move_focus(*impl_, shared_from_this(), l);
        return st;
    });
}

// Only the minimized flag is cleared; a hidden window stays hidden.
Status Headless::unminimize_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::unminimize, l, nullptr, [](WindowRecord& w) {
            w.minimized = false;
            return Status::success();
        });
    });
}

}  // namespace qk::runtime::headless
