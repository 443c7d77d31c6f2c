#pragma once
// Semantic versions: the configured version is parsed once at start-up, and the
// update check compares the feed's version with it by precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace qk::runtime {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated pre-release identifiers, empty when none
    std::string build;  // build metadata, ignored by precedence
    bool operator==(const SemVer&) const = default;
};

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]" without leading zeros or a "v" prefix.
Result<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);
// Precedence order: build metadata plays no part; a pre-release sorts before its release.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

}  // namespace qk::runtime
