// build_app_config: the program's configuration record, built once at start-up from
// constants, in a fixed order.

#include "config/app_config.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "base/png.hpp"
#include "build_settings.hpp"
#include "config/permissions.hpp"
#include "window_icon_data.hpp"

namespace qk::config {
namespace {

using runtime::Json;

// Characters allowed in a scheme after its first one: ASCII letters, digits, '+', '-' and '.'.
// parse_address checks separately that the first character is a letter.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Fills every field with the values the program ships with. The updater endpoints and public key
// come from the build settings, and the icon bytes come from compiled-in data, so tests can change
// any of them on a copy.
ConfigConstants default_constants() {
    ConfigConstants c;
    c.product_name = "Quellkey";
    c.version = "1.1.0";
    c.identifier = "app.quellkey.desktop";
    c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
    c.dev_url = "http://localhost:1420";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.license = "MIT";
    c.updater_endpoints = {build::kUpdateEndpointCdn, build::kUpdateEndpointReleases};
    c.updater_pubkey = build::kUpdatePublicKey;
    c.install_mode = "passive";
    c.description = "Lock the keyboard while you clean it.";
    c.short_name = "quellkey";
    c.window_patterns = {"island-*", "main", "overlay-*", "welcome"};
    c.window_icon_png = runtime::Bytes(data::kWindowIconPng, data::kWindowIconPng_size);
    return c;
}

runtime::Status parse_address(std::string_view text) {
    const std::string t(text);
    // Every failure message quotes the whole input, so callers can pass it on as it is.
    auto bad = [&](const char* why) { return runtime::fail("invalid address \"" + t + "\": " + why); };
    auto sep = text.find("://");
    // sep == 0 covers "://host", whose scheme is empty.
    if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return bad("invalid scheme");
    for (char c : text.substr(0, sep))
        if (!is_scheme_char(c)) return bad("invalid scheme");
    auto rest = text.substr(sep + 3);
    // The authority runs up to the first '/', '?' or '#'. If none of them is present, it is all of
    // rest.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last colon is taken as the port separator. An authority without a colon is all host.
    auto colon = authority.rfind(':');
    auto host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    if (host.empty()) return bad("no host");
    for (char c : host)
        if (c == ' ' || c == '@' || static_cast<unsigned char>(c) < 0x21) return bad("invalid host");
    if (colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        // With at most five digits, v stays at or below 99999 before the range check, so the
        // accumulation cannot overflow. For example, "99999" accumulates to 99999 and then fails
        // the 65535 check.
        if (port.empty() || port.size() > 5) return bad("invalid port");
        unsigned long v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return bad("invalid port");
            v = v * 10 + static_cast<unsigned long>(c - '0');
        }
        if (v > 65535) return bad("invalid port");
    }
    return runtime::Status::success();
}

// Runs the numbered steps in order and returns the first failure. Only the dev address (step 3),
// the version (step 8) and the window patterns (step 9) can fail. The assets, taken by value, end
// up in the record, or are dropped together with it on failure.
Result<AppConfiguration> build_app_config(AssetTable assets, const ConfigConstants& k) {
    AppConfiguration c;
    // 1. Identity.
    c.product_name = k.product_name;
    c.version = k.version;
    c.identifier = k.identifier;
    // 2. No declared windows; the policy; no prototype freezing, no declared tray icon.
    c.windows = {};
    c.csp = k.csp;
    c.freeze_prototype = false;
    c.tray_declared = false;
    // 3. Build settings (development only).
    if (auto st = parse_address(k.dev_url); !st) return runtime::fail(st.error());
    c.build.dev_url = k.dev_url;
    c.build.frontend_dist = k.frontend_dist;
    // 4. Bundle settings.
    c.bundle.icons = k.bundle_icons;
    c.bundle.license = k.license;
    // 5. Updater settings: exactly these three keys.
    Json endpoints = Json::array();
    for (const auto& e : k.updater_endpoints) endpoints.push_back(e);
    c.plugins["updater"] = Json{{"endpoints", std::move(endpoints)},
                                {"pubkey", k.updater_pubkey},
                                {"windows", Json{{"installMode", k.install_mode}}}};
    // 6. The embedded front-end.
    c.assets = std::move(assets);
    // 7. Default window icon: a failure only leaves windows without one.
    if (auto icon = base::decode_png(k.window_icon_png); icon) c.default_window_icon = std::move(*icon);
    // 8. Package information; the version must be a semantic version.
    auto version = runtime::parse_semver(k.version);
    // On failure, the partly filled c is discarded, and the caller sees only the parse error.
    if (!version) return runtime::fail(version.error());
    c.package.name = k.product_name;
    c.package.version = *version;
    c.package.authors = "";
    c.package.description = k.description;
    c.package.crate_name = k.short_name;
    // 9. Permission manifests, then the table of granted built-in commands.
    c.manifests = permission_manifests();
    // The grant table is resolved through the manifests just stored in c, so this order is needed.
    // A window pattern that does not compile fails here.
    auto grants = build_grant_table(c.manifests, granted_permissions(), k.window_patterns);
    if (!grants) return runtime::fail(grants.error());
    c.grants = std::move(*grants);
    return c;
}

namespace {

// The state shared between the caller and the thread. The thread reads assets and constants and
// writes result. The caller reads result only after pthread_join, which orders the two sides.
// constants points into the caller's frame, which outlives the thread because the caller waits for
// it.
struct ThreadJob {
    AssetTable assets;
    const ConfigConstants* constants;
    std::optional<Result<AppConfiguration>> result;
};

// The thread body; nothing may unwind out of it into the C thread start.
void* config_thread_body(void* arg) noexcept {
    auto* job = static_cast<ThreadJob*>(arg);
    // An exception escaping build_app_config would reach noexcept and call std::terminate.
    // Failures that come back as a Result are stored like successes.
    job->result.emplace(build_app_config(std::move(job->assets), *job->constants));
    return nullptr;
}

}  // namespace

// 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes. Failing to set up the attributes, to set the stack
// size or to start the thread aborts the process. A configuration failure instead comes back as
// the result.
Result<AppConfiguration> app_config_thread(AssetTable assets, const ConfigConstants& constants) {
    ThreadJob job{std::move(assets), &constants, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    // The attributes are destroyed on return, after the join.
    struct AttrGuard {
        pthread_attr_t* a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } guard{&attr};
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
        pthread_create(&thread, &attr, config_thread_body, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    // The wait is needed because job lives in this frame, and result is set only by the thread
    // body.
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

AppConfiguration app_config_or_exit(AssetTable assets, const ConfigConstants& constants) {
    auto config = app_config_thread(std::move(assets), constants);
    if (!config) {
        // The text comes from the first step that failed, for example "invalid version ...".
        std::fprintf(stderr, "failed to create the application configuration: %s\n", config.error().text.c_str());
        // Flushed before std::exit, so the single line is written before the process ends with
        // 101.
        std::fflush(stderr);
        std::exit(kConfigFailureExitCode);
    }
    return std::move(*config);
}

}  // namespace qk::config
