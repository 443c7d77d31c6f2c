/*
 * Builds an Updater from the app's "updater" settings and runs an update through it. get_updater
 * validates the endpoints, public key and install mode, and derives the platform keys. check asks
 * the endpoints for a release manifest and returns a FoundUpdate only for a newer version with an
 * entry for this platform. download_and_verify fetches that entry, checks its minisign signature
 * and saves the installer. The FoundUpdate carries the Updater it came from, and the download
 * reads its key, limits and naming from there.
 */
#include "updates/updater/updater.h"

#include <curl/curl.h>

#include <memory>

#include "config/installer_kind.hpp"
#include "lib/system_status.h"
#include "updates/updater/http.h"
#include "updates/updater/minisign.h"

namespace qk::updater {
namespace {

using runtime::Json;

runtime::Status check_endpoint(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return runtime::fail("out of memory");
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return runtime::fail("the update endpoint \"" + url + "\" is not a valid address");
    // libcurl allocates the scheme text, so it is copied into `s` before curl_free and only the
    // copy is compared.
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return runtime::fail("the update endpoint \"" + url + "\" is not a valid address");
    const std::string s = scheme;
    curl_free(scheme);
    if (s != "https" && s != "http")
        return runtime::fail("the update endpoint \"" + url + "\" is not an http or https address");
    return {};
}

}  // namespace

// The name is chosen at compile time from the target's predefined macros and supplies the "{arch}"
// part of the platform keys.
std::string_view processor_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

runtime::Result<Updater> get_updater(const runtime::App& app) {
    const auto& plugins = app.config().plugins;
    auto found = plugins.find("updater");
    if (found == plugins.end() || !found->second.is_object()) return runtime::fail("the updater is not configured");
    const Json& settings = found->second;

    Updater u;
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
        return runtime::fail("the updater has no endpoints configured");
    // One malformed endpoint fails the whole configuration rather than being skipped.
    for (const Json& e : *endpoints) {
        if (!e.is_string()) return runtime::fail("an update endpoint is not a text");
        if (auto st = check_endpoint(e.get<std::string>()); !st) return runtime::fail(st.error());
        u.endpoints.push_back(e.get<std::string>());
    }

    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return runtime::fail("the updater has no public key configured");
    u.public_key = pubkey->get<std::string>();

    u.installer.install_mode = "passive";
    if (auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
        if (auto mode = windows->find("installMode"); mode != windows->end()) {
            // Any installMode other than "passive" is refused; when the key is absent, "passive"
            // stands.
            if (!mode->is_string() || *mode != "passive")
                return runtime::fail("the updater's install mode must be \"passive\"");
            u.installer.install_mode = mode->get<std::string>();
        }
    }
    auto args = app.process_args();
    if (!args.empty()) args.erase(args.begin());  // the program's own path
    u.installer.process_args = std::move(args);
    u.installer.pass_process_args = true;

    auto version = runtime::parse_semver(app.version());
    if (!version) return runtime::fail("the running version: " + version.error().text);
    u.current_version = std::move(*version);
    u.product_name = app.config().product_name.empty() ? "Quellkey" : app.config().product_name;
    // This gives, for example, "Quellkey/<version> updater" when the configuration names no
    // product.
    u.user_agent = u.product_name + "/" + app.version() + " updater";
    u.platform_keys = platform_keys(app::PLATFORM_TEXT, processor_name(), config::installer_kind());
    return u;
}

CheckResult check(const Updater& u) {
    std::optional<std::string> remembered;
    std::optional<ReleaseManifest> taken;
    for (const auto& url : u.endpoints) {
        // Endpoints are tried in order and the first usable manifest wins; a failed request is
        // remembered and the next endpoint is tried.
        auto answer = http_get(url, "application/json", u.user_agent, u.manifest_limits);
        if (!answer) {
            remembered = answer.error();
            continue;
        }
        // A 204 means the feed has no update and ends the check at once, without asking any later
        // endpoint.
        if (answer->status == 204) return std::optional<FoundUpdate>{};
        // Other non-success statuses are skipped without being remembered, so when every endpoint
        // answers this way the check reports no_valid_release.
        if (answer->status < 200 || answer->status > 299) continue;
        if (answer->body_error) return CheckError{CheckErrorKind::other, *answer->body_error};
        auto read = read_manifest(answer->body.view());
        if (auto* error = std::get_if<ManifestError>(&read)) {
            const std::string text = "the update manifest at " + url + " " +
                                     (error->problem == BodyProblem::not_json ? "is " : "could not be read: ") +
                                     error->text;
            // A body that is not JSON ends the check as an error, while JSON that is no manifest
            // is remembered and the next endpoint is tried. The text then reads, for example, "the
            // update manifest at <url> could not be read: missing field `url`".
            if (error->problem == BodyProblem::not_json) return CheckError{CheckErrorKind::other, text};
            remembered = text;
            continue;
        }
        taken = std::move(std::get<ReleaseManifest>(read));
        remembered.reset();
        break;
    }
    if (!taken) {
        // Only the last remembered problem is reported.
        if (remembered) return CheckError{CheckErrorKind::other, *remembered};
        return CheckError{CheckErrorKind::no_valid_release, "no endpoint of the update feed served a release manifest"};
    }
    // Only a strictly higher precedence counts as an update; an equal or older release gives none.
    if (runtime::semver_precedence(taken->version, u.current_version) <= 0) return std::optional<FoundUpdate>{};
    auto entry = choose_entry(*taken, u.platform_keys);
    if (!entry) return CheckError{CheckErrorKind::other, entry.error()};
    return std::optional<FoundUpdate>{FoundUpdate{taken->version, u.current_version, taken->notes, *entry, u}};
}

runtime::Result<SavedInstaller> download_and_verify(const FoundUpdate& update) {
    const Updater& u = update.updater;
    auto answer = http_get(update.entry.url, "application/octet-stream", u.user_agent, u.download_limits);
    if (!answer) return runtime::fail(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return runtime::fail("the download of " + update.entry.url + " answered with status " +
                             std::to_string(answer->status));
    if (answer->body_error) return runtime::fail(*answer->body_error);

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer->body.data()),
                                              answer->body.size());
    // The bytes are verified in memory, before anything is written to disk.
    if (auto verified = verify_minisign(u.public_key, update.entry.signature, bytes); !verified)
        return verified.error();

    // The name takes the form "<product>-<version>-setup", and the installer is saved with the
    // parameters built from the configured options.
    const std::string file_name = u.product_name + "-" + runtime::to_string(update.version) + "-setup";
    return save_installer(bytes, file_name, installer_parameters(u.installer));
}

}  // namespace qk::updater
