// An update endpoint's answer, as the check reads it: any bytes at all must give a
// manifest or a refusal, and a manifest must give an entry or a refusal.
//
// The oracle: what is read is what the body says. The version text read is the body's
// own, the entry chosen carries the body's own url for the first platform key present
// (or its top-level url), and the manifest written back as JSON reads the same again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "runtime/json.hpp"
#include "updates/updater/manifest.h"
#include "updates/updater/rfc3339.h"

namespace {

using qk::runtime::Json;
using namespace qk::updater;

void must(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

Json entry_json(const PlatformEntry& entry) { return Json{{"url", entry.url}, {"signature", entry.signature}}; }

Json written_back(const ReleaseManifest& m) {
    Json out{{"version", qk::runtime::to_string(m.version)}};
    if (m.notes) out["notes"] = *m.notes;
    if (m.pub_date) out["pub_date"] = *m.pub_date;
    if (m.everywhere) {
        out["url"] = m.everywhere->url;
        out["signature"] = m.everywhere->signature;
    }
    if (m.platforms) {
        Json platforms = Json::object();
        for (const auto& [key, entry] : *m.platforms) platforms[key] = entry_json(entry);
        out["platforms"] = platforms;
    }
    return out;
}

// The url the body itself gives for `keys`, found without the reader.
std::optional<std::string> body_url(const Json& root, const std::vector<std::string>& keys) {
    auto platforms = root.find("platforms");
    if (platforms == root.end() || platforms->is_null()) return root.at("url").get<std::string>();
    for (const auto& key : keys) {
        if (auto it = platforms->find(key); it != platforms->end()) return it->at("url").get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    is_rfc3339_date_time(body);  // only the reading is under test
    auto read = read_manifest(body);
    auto* manifest = std::get_if<ReleaseManifest>(&read);
    if (!manifest) return 0;

    const Json root = Json::parse(body);
    const Json& version = root.contains("name") ? root.at("name") : root.at("version");
    must(version.get<std::string>() == qk::runtime::to_string(manifest->version), "the version text changed");

    auto again = read_manifest(written_back(*manifest).dump());
    auto* reread = std::get_if<ReleaseManifest>(&again);
    must(reread != nullptr, "a manifest written back does not read");
    must(qk::runtime::to_string(reread->version) == qk::runtime::to_string(manifest->version),
         "the version changed when written back");
    must(reread->notes == manifest->notes && reread->pub_date == manifest->pub_date,
         "the notes or the date changed when written back");

    for (const auto& keys : {platform_keys("windows", "x86_64", qk::config::InstallerKind::nsis),
                             platform_keys("windows", "x86_64", std::nullopt)}) {
        auto chosen = choose_entry(*manifest, keys);
        auto chosen_again = choose_entry(*reread, keys);
        must(chosen.ok() == chosen_again.ok(), "the choice changed when written back");
        if (!chosen) continue;
        must(*chosen == *chosen_again, "the chosen entry changed when written back");
        must(body_url(root, keys) == chosen->url, "the chosen url is not the body's");
    }
    return 0;
}
