// The command bridge of a view: each call a page posts is routed (built-in commands
// through the permission check, the rest to the program's dispatcher) and answered
// exactly once through WebKit's reply object, on the loop thread even when a worker
// answers. And the way back: events handed to the listeners of the targeted pages.

#include "guard.hpp"
#include "impl.hpp"
#include "runtime/bridge.hpp"

namespace qk::runtime::gtk {
namespace {

constexpr const char* kChannel = "qk";

// WebKit's reply object of one request, with the script context its answer is made in.
// Both may only be touched on the loop thread; the request is answered once and both are
// released there.
struct ReplyBox {
    Gtk::Impl* owner;
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    ReplyBox(Gtk::Impl* o, WebKitScriptMessageReply* r, JSCContext* c)
        : owner(o), reply(webkit_script_message_reply_ref(r)), context(static_cast<JSCContext*>(g_object_ref(c))) {}
    ReplyBox(const ReplyBox&) = delete;
    ReplyBox& operator=(const ReplyBox&) = delete;
    ~ReplyBox() {
        // Left unanswered only when the loop had ended; off the loop thread they cannot be
        // released safely, and the process is ending anyway.
        if (reply && owner->is_loop_thread()) {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    }

    void answer(const CommandOutcome& outcome) {
        if (!reply) return;
        constexpr auto replace = Json::error_handler_t::replace;
        Json envelope = outcome.ok ? Json{{"ok", true}, {"value", outcome.reply}}
                                   : Json{{"ok", false}, {"error", outcome.error}};
        std::string text = envelope.dump(-1, ' ', false, replace);
        auto value = adopt(jsc_value_new_string(context, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        reply = nullptr;
        context = nullptr;
    }
};

void answer_now(WebKitScriptMessageReply* reply, const std::string& error) {
    webkit_script_message_reply_return_error_message(reply, error.c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    return guarded<gboolean>("a page's command", TRUE, [&]() -> gboolean {
        auto* w = static_cast<WindowState*>(data);
        Gtk::Impl& d = *w->owner;
        if (!jsc_value_is_string(value)) {
            answer_now(reply, "malformed command message");
            return TRUE;
        }
        g_autofree char* text = jsc_value_to_string(value);
        const char* uri = webkit_web_view_get_uri(w->view);
        std::optional<CommandRequest> read =
            read_page_message(text ? text : "", w->label, is_app_uri(uri ? uri : ""));
        if (!read) {
            answer_now(reply, "malformed command message");
            return TRUE;
        }
        CommandRequest request = std::move(*read);

        auto box = std::make_shared<ReplyBox>(&d, reply, jsc_value_get_context(value));
        std::weak_ptr<Gtk> weak = d.self;
        Responder responder(request.name, [weak, box](CommandOutcome outcome) {
            auto self = weak.lock();
            if (!self) return;
            if (self->is_loop_thread()) box->answer(outcome);
            else self->post([box, outcome = std::move(outcome)] { box->answer(outcome); });
        });
        route_command(*d.self.lock(), d.dispatcher, std::move(request), std::move(responder));
        return TRUE;
    });
}

}  // namespace

void connect_bridge(Gtk::Impl& d, WindowState& w) {
    (void)d;
    WebKitUserContentManager* content = w.content.get();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qk", G_CALLBACK(on_message), &w);
}

void deliver_event(Gtk::Impl& d, const std::optional<std::string>& target, const std::string& event,
                   const Json& payload) {
    for (const auto& label : d.window_order) {
        if (target && *target != label) continue;
        WindowState* w = d.window(label);
        if (!w || w->destroyed) continue;
        std::vector<std::uint64_t> handlers;
        for (const auto& l : w->listeners)
            if (l.event == event) handlers.push_back(l.handler);
        if (handlers.empty()) continue;
        std::string script = delivery_script(event, payload, handlers);
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// ---- Runtime: events and listeners -------------------------------------------------------

Status Gtk::emit(std::string_view event, const Json& payload) {
    bool posted = impl_->queue.post([d = impl_.get(), e = std::string(event), p = payload] {
        deliver_event(*d, std::nullopt, e, p);
    });
    return posted ? Status::success() : Status(fail(kLoopEnded));
}

Status Gtk::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    bool posted = impl_->queue.post([d = impl_.get(), l = std::string(label), e = std::string(event), p = payload] {
        deliver_event(*d, l, e, p);
    });
    return posted ? Status::success() : Status(fail(kLoopEnded));
}

Result<std::uint64_t> Gtk::listen(std::string_view label, std::string_view event, std::uint64_t handler) {
    return impl_->window_call<Result<std::uint64_t>>(label, [this, ev = std::string(event), handler](WindowState& w) {
        std::uint64_t id = impl_->next_listener++;
        w.listeners.push_back(Listener{ev, id, handler});
        // What the handler sends goes out after this call's reply, and reaches the listener
        // that the page has already set up for it.
        if (impl_->on_page_listen) {
            PageListenHandler told = impl_->on_page_listen;
            told(Window(impl_->app(), w.label), ev);
        }
        return Result<std::uint64_t>(id);
    });
}

Status Gtk::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
    return impl_->window_call<Status>(label, [ev = std::string(event), id](WindowState& w) {
        std::erase_if(w.listeners, [&](const Listener& l) { return l.event == ev && l.id == id; });
        return Status::success();
    });
}

}  // namespace qk::runtime::gtk
