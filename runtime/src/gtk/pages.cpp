// Where the pages come from: one web context for every view, whose storage lives in the
// local data folder, and the runtime's own scheme, which serves the embedded asset
// table (with the page's content security policy) and nothing else.

#include <cstring>

#include "guard.hpp"
#include "impl.hpp"
#include "runtime/assets.hpp"

namespace qk::runtime::gtk {
namespace {

std::string app_scheme() {
    std::string_view origin = kAppOrigin;
    return std::string(origin.substr(0, origin.find("://")));
}

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void answer(Gtk::Impl& d, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri ? uri : "")) {
        refuse(request, G_IO_ERROR_PERMISSION_DENIED, std::string("not served: ") + (uri ? uri : ""));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(d.config, path ? path : "/");
    if (!served) {
        refuse(request, G_IO_ERROR_NOT_FOUND, served.error());
        return;
    }
    const std::string& body = served->body;
    BytesPtr bytes(g_bytes_new(body.data(), body.size()));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A request the test hook holds. Let go of on the loop thread only: one still held when the
// loop has ended is left to the ending process.
struct HeldRequest {
    Gtk::Impl* owner;
    WebKitURISchemeRequest* request;
    HeldRequest(Gtk::Impl* o, WebKitURISchemeRequest* r)
        : owner(o), request(static_cast<WebKitURISchemeRequest*>(g_object_ref(r))) {}
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    ~HeldRequest() {
        if (owner->is_loop_thread()) g_object_unref(request);
    }
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded("serving a page", [&] {
        auto& d = *static_cast<Gtk::Impl*>(data);
        if (!d.opts.on_request) {
            answer(d, request);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto held = std::make_shared<HeldRequest>(&d, request);
        d.opts.on_request(path ? path : "/", [held] {
            Gtk::Impl* d = held->owner;
            d->queue.post([held] { answer(*held->owner, held->request); });
        });
    });
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    if (uri.substr(0, origin.size()) != origin) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void add_page_script(WebKitUserContentManager* content, const std::string& source) {
    const std::string allow = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

Status prepare_web_context(Gtk::Impl& d) {
    // The web views' storage (the pages' settings among it) and caches live in the local
    // data folder, so they survive restarts. Without that folder the web views keep their
    // own default place.
    auto self = d.self.lock();
    auto local = self->local_data_dir();
    WebKitWebsiteDataManager* manager = nullptr;
    if (local) {
        std::string data = local->string();
        std::string cache = (*local / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
    } else {
        manager = webkit_website_data_manager_new(nullptr, nullptr);
    }
    auto owned_manager = adopt(manager);
    d.web_context = adopt(webkit_web_context_new_with_website_data_manager(manager));
    if (!d.web_context) return fail("could not create the web context");
    WebKitWebContext* ctx = d.web_context.get();
    // The in-memory resource cache stays on (the document-viewer model turns it off): the
    // views share one web process and mostly the same style sheets, scripts and fonts, so a
    // second window of a page reuses what the first one decoded instead of loading it again.
    // Measured, an overlay of a covered lock costs a few megabytes less this way.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);

    const std::string scheme = app_scheme();
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_request, &d, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // Secure: the pages are a secure context. CORS-enabled: module scripts load from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return Status::success();
}

}  // namespace qk::runtime::gtk
