// The memory benchmark's yardstick: the plainest WebKitGTK window that shows the program's
// built panel page. One GtkWindow, one WebKitWebView with the default context and default
// settings, and a handler for the program's own scheme that serves the embedded front-end
// the way the program does (same bytes, same policy header). Nothing else: no tray, no
// bridge, no initialization scripts.
//
//   bench_bare_webview [PAGE]   PAGE defaults to index.html; runs until killed

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "runtime/assets.hpp"

namespace {

qk::runtime::AppConfiguration g_pages;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = qk::runtime::serve_asset(g_pages, path ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string page = argc > 1 ? argv[1] : "index.html";
    auto config = qk::config::build_app_config(qk::config::embedded_asset_table());
    if (!config) {
        std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
        return 1;
    }
    g_pages = std::move(*config);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "quellkey", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quellkey");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quellkey");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), qk::runtime::page_url(page).c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
