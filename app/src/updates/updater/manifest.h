#pragma once
// The release manifest an update endpoint serves, and the choice of this build's entry
// in it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/installer_kind.hpp"
#include "runtime/result.hpp"
#include "runtime/semver.hpp"

namespace qk::updater {

// Where an installer is downloaded and the minisign signature (base64 text of the
// signature file) it must match.
struct PlatformEntry {
    std::string url;
    std::string signature;
    bool operator==(const PlatformEntry&) const = default;
};

struct ReleaseManifest {
    runtime::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Entries by platform key; none when the manifest names one download for every
    // platform (`everywhere`).
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> everywhere;
};

// Why a body did not give a manifest. A body that is not JSON ends a whole check; JSON
// that is not a manifest only rules out its endpoint.
enum class BodyProblem { not_json, not_a_manifest };
struct ManifestError {
    BodyProblem problem;
    std::string text;
};

// Reads an endpoint's answer. A known field given twice ("version" and its other name
// "name" count as one field) does not read; unknown keys are ignored.
std::variant<ReleaseManifest, ManifestError> read_manifest(std::string_view body);

// The platform keys this build looks for, in order: "{os}-{arch}-{kind}" when the build
// knows its installer kind, then "{os}-{arch}".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<config::InstallerKind> kind);

// The entry of the first key present, or the manifest's one download for every
// platform. Fails naming the keys tried.
runtime::Result<PlatformEntry> choose_entry(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

}  // namespace qk::updater
