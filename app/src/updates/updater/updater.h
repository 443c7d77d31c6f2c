#pragma once
// The updater facility: it finds a newer release in the update feed and installs it.
// Its settings come from the compiled configuration ("updater": the endpoints, the
// public key, the install mode); the program hands it only the application handle.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/result.hpp"
#include "runtime/semver.hpp"
#include "updates/updater/http.h"
#include "updates/updater/installer.h"
#include "updates/updater/manifest.h"

namespace qk::updater {

// A manifest is a few hundred bytes and comes at once: a megabyte is far more than any
// release needs, and a background check that has not been answered within a minute
// will not be.
inline constexpr RequestLimits kManifestLimits{.max_body = 1024 * 1024,
                                               .connect = std::chrono::seconds(30),
                                               .total = std::chrono::seconds(60),
                                               .low_speed_bytes = 1024,
                                               .low_speed_time = std::chrono::seconds(60)};
// An installer is a few megabytes; its download may take as long as a slow line needs,
// but not when it stays under 1 KiB a second for a whole minute, far below any line
// that could bring it.
inline constexpr RequestLimits kDownloadLimits{.max_body = 200 * 1024 * 1024,
                                               .connect = std::chrono::seconds(30),
                                               .total = std::nullopt,
                                               .low_speed_bytes = 1024,
                                               .low_speed_time = std::chrono::seconds(60)};

struct Updater {
    std::vector<std::string> endpoints;  // tried in this order
    std::string public_key;              // base64 of the minisign public-key file
    InstallerOptions installer;
    runtime::SemVer current_version;
    std::string product_name;
    std::string user_agent;
    std::vector<std::string> platform_keys;  // tried in this order
    RequestLimits manifest_limits = kManifestLimits;
    RequestLimits download_limits = kDownloadLimits;
};

// An update a check found, with everything its install needs.
struct FoundUpdate {
    runtime::SemVer version;
    runtime::SemVer current_version;
    std::optional<std::string> notes;
    PlatformEntry entry;
    Updater updater;
};

// No endpoint gave a manifest and none failed: what a feed answers while nothing has
// been published yet. Told apart from every other failure.
enum class CheckErrorKind { no_valid_release, other };
struct CheckError {
    CheckErrorKind kind = CheckErrorKind::other;
    std::string text;
};

// An update, none, or the check's error.
using CheckResult = std::variant<std::optional<FoundUpdate>, CheckError>;

// The processor name in platform keys, for the processor this build runs on.
std::string_view processor_name();

// The updater of this application, from its compiled configuration.
runtime::Result<Updater> get_updater(const runtime::App& app);

// Asks the endpoints in order. An answer 204 means no update at once; another 2xx must
// carry a manifest, and a body that is not JSON ends the check; JSON that is no manifest
// is remembered and the next endpoint asked; other statuses are passed over; an endpoint
// that does not answer is remembered. A manifest taken gives an update only when its
// version is greater than the running one.
CheckResult check(const Updater& updater);

// Downloads the update's installer, verifies it against the configured key and saves it,
// ready for start_installer_and_exit with the NSIS installer's parameters; or the reason
// it could not. Nothing that did not verify is ever written.
runtime::Result<SavedInstaller> download_and_verify(const FoundUpdate& update);

}  // namespace qk::updater
