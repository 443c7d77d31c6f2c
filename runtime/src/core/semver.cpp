/*
 * Parses, prints and orders semantic version strings. parse_semver first cuts off the build
 * metadata after the first '+', then the pre-release after the first '-' of what is left. It
 * checks each dot-separated identifier list and requires exactly three numeric core parts.
 * semver_precedence compares major, minor and patch, then the pre-release identifiers one by one.
 * Build metadata never affects the order.
 */
#include <charconv>
#include <vector>

#include "runtime/semver.hpp"

namespace qk::runtime {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always returns at least one piece, and adjacent, leading or trailing dots give empty pieces:
// "1..2" yields "1", "", "2", and "" yields one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

Result<std::uint64_t> number(std::string_view part, std::string_view whole) {
    if (!is_digits(part)) return fail("invalid version \"" + std::string(whole) + "\": expected a number");
    // Rejects "01" but accepts "0".
    if (part.size() > 1 && part[0] == '0')
        return fail("invalid version \"" + std::string(whole) + "\": leading zero in a number");
    std::uint64_t v = 0;
    // from_chars reports an error for values beyond std::uint64_t, which the check below turns
    // into "number too large".
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || p != part.data() + part.size())
        return fail("invalid version \"" + std::string(whole) + "\": number too large");
    return v;
}

Status identifiers(std::string_view list, std::string_view whole, bool numeric_rule) {
    for (auto id : split_dots(list)) {
        if (id.empty()) return fail("invalid version \"" + std::string(whole) + "\": empty identifier");
        for (char c : id)
            if (!is_ident_char(c))
                return fail("invalid version \"" + std::string(whole) + "\": unexpected character");
        // Only pre-release lists (numeric_rule true) forbid leading zeros in all-digit
        // identifiers, so build metadata may hold "007".
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid version \"" + std::string(whole) + "\": leading zero in a number");
    }
    return {};
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    std::string_view core = text;
    SemVer v;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto st = identifiers(v.build, text, false); !st) return fail(st.error());
    }
    // This search runs after the build part has been cut off, so a '-' inside build metadata, as
    // in "1.0.0+a-b", is not taken as a pre-release.
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        // An empty pre-release such as "1.0.0-" splits into one empty identifier and fails here,
        // and an empty build after '+' fails the same way above.
        if (auto st = identifiers(v.pre, text, true); !st) return fail(st.error());
    }
    auto parts = split_dots(core);
    if (parts.size() != 3)
        return fail("invalid version \"" + std::string(text) + "\": expected MAJOR.MINOR.PATCH");
    // All three parts are parsed before any result is checked. The first failure in the order
    // major, minor, patch gives the message.
    auto a = number(parts[0], text), b = number(parts[1], text), c = number(parts[2], text);
    if (!a) return fail(a.error());
    if (!b) return fail(b.error());
    if (!c) return fail(c.error());
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::string to_string(const SemVer& v) {
    std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) s += "-" + v.pre;
    if (!v.build.empty()) s += "+" + v.build;
    return s;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above the same version with one: 1.0.0 > 1.0.0-alpha.
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
        if (na && nb) {
            // Compare numerically without overflow: longer digit strings are larger.
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
            if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
        } else if (na != nb) {
            // A numeric identifier ranks below an alphanumeric one: alpha.1 < alpha.beta.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: alpha < alpha.1.
    return pa.size() <=> pb.size();
}

}  // namespace qk::runtime
