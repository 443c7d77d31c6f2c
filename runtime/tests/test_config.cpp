/*
 * Builds the AppConfiguration shared by the runtime tests: identity and version, a content
 * security policy, and four built-in files served from an asset table. Each listed command key is
 * granted to windows whose labels match four patterns.
 */
#include "test_config.hpp"

#include "runtime/assets.hpp"

namespace qk::runtime::testing {

// The trailing nullptr is what stops the grant loop in test_config.
const char* const kGrantedKeys[] = {
    "plugin:app|version",       "plugin:event|listen",           "plugin:event|unlisten",
    "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:window|is_visible",
    "plugin:window|available_monitors", "plugin:window|theme",     "plugin:menu|new",
    nullptr,
};

AppConfiguration test_config() {
    AppConfiguration c;
    c.product_name = "Quellkey";
    c.version = "1.1.0";
    c.identifier = "app.quellkey.desktop";
    c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
    c.package.name = "Quellkey";
    // Dereferenced because "1.1.0" parses; it matches c.version.
    c.package.version = *parse_semver("1.1.0");
    c.assets = make_asset_table({
        {"/index.html", "<!doctype html><title>panel</title><script type=\"module\" src=\"/assets/main.js\"></script>"},
        {"/welcome.html", "<!doctype html><title>welcome</title>"},
        {"/assets/main.js", "console.log('main');"},
        {"/assets/style.css", "body{}"},
    });
    CommandGrant g;
    for (const char* p : {"island-*", "main", "overlay-*", "welcome"}) g.windows.push_back(*compile_glob(p));
    // Every key gets the same grant, holding all four window patterns.
    for (const char* const* k = kGrantedKeys; *k; ++k) c.grants.allowed[*k] = {g};
    return c;
}

}  // namespace qk::runtime::testing
