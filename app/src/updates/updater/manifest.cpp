/*
 * Turns an update endpoint's JSON answer into a ReleaseManifest and picks this build's download
 * from it. read_manifest parses with a DuplicateFields callback, because a repeated known field
 * would otherwise vanish into the parsed value. It then reads the version, the optional notes and
 * pub_date, and either the "platforms" map of url/signature entries or one top-level url and
 * signature for every platform. A parser exception becomes not_json, and every later problem is
 * not_a_manifest. platform_keys builds the ordered keys that choose_entry then tries against the
 * manifest.
 */
#include "updates/updater/manifest.h"

#include <curl/curl.h>

#include <memory>

#include "runtime/json.hpp"
#include "updates/updater/rfc3339.h"

namespace qk::updater {
namespace {

using runtime::Json;

// Follows the parser's containers to find a known field given twice: a top-level field
// of the manifest, or a field of an entry under "platforms". The parsed value keeps the
// last of two equal keys, so this has to be seen while parsing.
class DuplicateFields {
public:
    // The parser calls this for every event, and returning true keeps each value, so the callback
    // only watches. Each object or array opened pushes a Container and each close pops it, so
    // open_.size() is the nesting depth of the current key.
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_.push_back({true, {}, {}}); break;
            case Json::parse_event_t::array_start: open_.push_back({false, {}, {}}); break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!open_.empty()) open_.pop_back();
                break;
            case Json::parse_event_t::key: on_key(parsed.get<std::string>()); break;
            case Json::parse_event_t::value: break;
        }
        return true;
    }

    const std::optional<std::string>& first() const { return first_; }

private:
    struct Container {
        bool object;
        std::string key;                  // the key whose value is being read
        std::vector<std::string> fields;  // known fields seen so far
    };

    // Only depth 1 (the root object) is tracked, plus depth 3 when the root key being read is
    // "platforms" and depth 2 is an object, which is the fields of one entry. Fields are kept per
    // container, so "url" in two different entries is not a duplicate, while "name" and "version"
    // both record as "version".
    void on_key(const std::string& key) {
        if (open_.empty()) return;
        Container& here = open_.back();
        // This is stored before the known-field test, so the root's key tells the depth-3 test
        // which top-level field is being read.
        here.key = key;
        std::string field;
        if (open_.size() == 1) {
            if (key == "version" || key == "name") field = "version";
            else if (key == "notes" || key == "pub_date" || key == "platforms" || key == "url" || key == "signature")
                field = key;
        } else if (open_.size() == 3 && open_[0].object && open_[0].key == "platforms" && open_[1].object) {
            if (key == "url" || key == "signature") field = key;
        }
        if (field.empty()) return;
        for (const auto& seen : here.fields) {
            if (seen == field) {
                if (!first_) first_ = "duplicate field `" + field + "`";
                return;
            }
        }
        here.fields.push_back(field);
    }

    std::vector<Container> open_;
    std::optional<std::string> first_;
};

ManifestError unreadable(std::string text) { return {BodyProblem::not_a_manifest, std::move(text)}; }

// An optional text field: absent or null is none.
runtime::Result<std::optional<std::string>> text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return runtime::fail(std::string("invalid type for `") + key + "`: expected a string");
    return std::optional<std::string>{it->get<std::string>()};
}

// Any text that libcurl's URL parser accepts with no flags passes, and libcurl's own reason for a
// rejection is appended.
runtime::Status check_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return runtime::fail("out of memory");
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (code != CURLUE_OK) return runtime::fail("invalid `url` \"" + url + "\": " + curl_url_strerror(code));
    return {};
}

// An entry {"url": text, "signature": text}; other keys are ignored.
runtime::Result<PlatformEntry> read_entry(const std::optional<std::string>& url,
                                          const std::optional<std::string>& signature) {
    // A missing url is reported before a missing signature, and the url's form only once both are
    // present; the signature text is not decoded here.
    if (!url) return runtime::fail("missing field `url`");
    if (!signature) return runtime::fail("missing field `signature`");
    if (auto st = check_url(*url); !st) return runtime::fail(st.error());
    return PlatformEntry{*url, *signature};
}

runtime::Result<PlatformEntry> read_platform_entry(const Json& value) {
    if (!value.is_object()) return runtime::fail("expected an object");
    auto url = text_field(value, "url");
    if (!url) return runtime::fail(url.error());
    auto signature = text_field(value, "signature");
    if (!signature) return runtime::fail(signature.error());
    return read_entry(*url, *signature);
}

std::string_view kind_text(config::InstallerKind kind) {
    switch (kind) {
        case config::InstallerKind::deb: return "deb";
        case config::InstallerKind::rpm: return "rpm";
        case config::InstallerKind::appimage: return "appimage";
        case config::InstallerKind::msi: return "msi";
        case config::InstallerKind::nsis: return "nsis";
    }
    return "";
}

}  // namespace

std::variant<ReleaseManifest, ManifestError> read_manifest(std::string_view body) {
    DuplicateFields duplicates;
    Json root;
    try {
        // std::ref hands the parser a reference, so the events land in `duplicates` itself and
        // first() reads them after parsing rather than reading an untouched copy.
        root = Json::parse(body, std::ref(duplicates));
    } catch (const Json::exception& e) {
        // nlohmann's texts start with "[json.exception.parse_error.101] ": keep the plain part.
        std::string text = e.what();
        // Only the bracketed prefix is cut; a message without it is kept whole.
        if (auto end = text.find("] "); text.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
            text.erase(0, end + 2);
        return ManifestError{BodyProblem::not_json, "not JSON: " + text};
    }
    // This is checked before the root's type, so a duplicate is reported even when other checks
    // would also fail.
    if (duplicates.first()) return unreadable(*duplicates.first());
    if (!root.is_object()) return unreadable("expected a JSON object");

    ReleaseManifest m;
    // A root giving both "name" and "version" was already rejected as a duplicate, so at most one
    // is present here, and "name" is used when it is.
    const char* version_key = root.contains("name") ? "name" : "version";
    auto version_text = root.find(version_key);
    if (version_text == root.end()) return unreadable("missing field `version`");
    if (!version_text->is_string()) return unreadable(std::string("invalid type for `") + version_key + "`: expected a string");
    auto version = runtime::parse_semver(version_text->get_ref<const std::string&>());
    if (!version) return unreadable(version.error());
    m.version = std::move(*version);

    auto notes = text_field(root, "notes");
    if (!notes) return unreadable(notes.error());
    m.notes = std::move(*notes);

    auto pub_date = text_field(root, "pub_date");
    if (!pub_date) return unreadable(pub_date.error());
    if (*pub_date && !is_rfc3339_date_time(**pub_date))
        return unreadable("invalid `pub_date` \"" + **pub_date + "\": expected an RFC 3339 date-time with offset");
    m.pub_date = std::move(*pub_date);

    // The top-level url and signature are type-checked, and the url's form checked, even when
    // "platforms" is present and they go unused.
    auto url = text_field(root, "url");
    if (!url) return unreadable(url.error());
    auto signature = text_field(root, "signature");
    if (!signature) return unreadable(signature.error());
    if (*url)
        if (auto st = check_url(**url); !st) return unreadable(st.error());

    auto platforms = root.find("platforms");
    // "platforms": null counts as absent and selects the single download. An empty object gives an
    // empty map, which choose_entry then fails on.
    if (platforms != root.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return unreadable("invalid type for `platforms`: expected an object");
        std::map<std::string, PlatformEntry> entries;
        for (const auto& [key, value] : platforms->items()) {
            auto entry = read_platform_entry(value);
            if (!entry) return unreadable("invalid platform entry `" + key + "`: " + entry.error().text);
            // A platform key is not a known field, so when one is given twice the parser's value
            // for it stands without error.
            entries[key] = std::move(*entry);
        }
        m.platforms = std::move(entries);
    } else {
        auto entry = read_entry(*url, *signature);
        if (!entry) return unreadable(entry.error());
        m.everywhere = std::move(*entry);
    }
    return m;
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<config::InstallerKind> kind) {
    // For "linux", "x86_64" and the deb kind this gives {"linux-x86_64-deb", "linux-x86_64"}, so a
    // kind-specific entry is preferred over the generic one.
    std::string base = std::string(os) + "-" + std::string(arch);
    std::vector<std::string> keys;
    if (kind) keys.push_back(base + "-" + std::string(kind_text(*kind)));
    keys.push_back(std::move(base));
    return keys;
}

runtime::Result<PlatformEntry> choose_entry(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
    // Without platforms the single download is returned and the keys are ignored; with platforms
    // the single download is never consulted.
    if (!manifest.platforms) {
        if (manifest.everywhere) return *manifest.everywhere;
    } else {
        for (const auto& key : keys) {
            if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
        }
    }
    std::string tried;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Keys are joined with ", " and the last with " or ", so three keys a, b, c read "a", "b"
        // or "c".
        if (i) tried += i + 1 == keys.size() ? " or " : ", ";
        tried += "\"" + keys[i] + "\"";
    }
    return runtime::fail("the update manifest has no download for this platform (tried " + tried + ")");
}

}  // namespace qk::updater
