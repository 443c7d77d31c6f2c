// Writes one item of the pages' local storage in a data folder of the program, as a page of
// the program's own origin would, so that a benchmark can start the program with settings a
// user made earlier (the panel reads them at start-up).
//
//   qk_bench_web_storage <web data folder> <key> <value>
//
// The web data folder is the program's: $XDG_DATA_HOME/<identifier>. Exits 0 once the item
// is written and the web processes have let go of the storage.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "runtime/assets.hpp"
#include "runtime/json.hpp"

namespace {

std::string g_script;
bool g_done = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string page = "<!doctype html><meta charset=utf-8><script>" + g_script + "</script>";
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(page.c_str()), static_cast<gssize>(page.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
    g_object_unref(stream);
}

void on_title(GObject* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title && std::string(title) == "stored") g_done = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <web data folder> <key> <value>\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    // JSON texts are valid script literals: the key and value arrive exactly as given.
    g_script = "localStorage.setItem(" + qk::runtime::Json(argv[2]).dump() + ", " + qk::runtime::Json(argv[3]).dump() +
               "); document.title = 'stored';";
    const std::string folder = argv[1];
    const std::string cache = folder + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    const std::string origin(qk::runtime::kAppOrigin);
    const std::string scheme = origin.substr(0, origin.find("://"));
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), qk::runtime::page_url("seed.html").c_str());

    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!g_done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    if (!g_done) {
        std::fprintf(stderr, "the storage page did not run\n");
        return 1;
    }
    // The storage is written out when the page goes; the processes need the loop to hear it.
    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(data);
    const gint64 settle = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < settle) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
    }
    return 0;
}
