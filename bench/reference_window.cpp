// The reference for the start-up benchmark: a minimal WebKitGTK window of our own that
// loads the built panel page from the program's embedded table under the program's policy,
// sized like the panel and shown once the page has finished loading, as the panel is.
//
//   bench_reference_window <web data folder>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "runtime/assets.hpp"

namespace {

// Filled by main with the policy and asset table before the page loads; serve reads it for every
// request.
qk::runtime::AppConfiguration g_config;

// Answers each quellkey request from the embedded table through serve_asset: a failed lookup
// finishes the request with a not-found error carrying the lookup's text, otherwise the body goes
// out with its content type and every header the table gives.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is served as the root, "/".
    auto served = qk::runtime::serve_asset(g_config, path ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are dropped once the request has been finished with the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Earlier load events are ignored, so the window appears only once the page has finished loading,
// which is the moment the start-up benchmark waits for.
void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <web data folder>\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    g_config.csp = qk::config::default_constants().csp;
    g_config.assets = qk::config::embedded_asset_table();

    // The data and the cache both live in the one folder given on the command line.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", argv[1],
                                                                     "base-cache-directory", argv[1], nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, "quellkey", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure and CORS-enabled so pages served from quellkey count as a secure
    // context and may make cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "quellkey");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quellkey");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quellkey reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // Closing the window ends gtk_main, and main then returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), qk::runtime::page_url("index.html").c_str());
    gtk_main();
    return 0;
}
