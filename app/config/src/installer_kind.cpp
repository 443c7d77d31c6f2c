#include "config/installer_kind.hpp"

#include <string>

#include "build_settings.hpp"

namespace qk::config {
namespace {

constexpr std::string_view kPrefix = "__QUELLKEY_INSTALLR_VAR_";  // 24 characters
static_assert(kPrefix.size() == 24);
static_assert(std::string_view(build::kInstallerKind).size() == 3, "QK_INSTALLER_KIND is three letters");

// Kept in the program file as one contiguous text the packaging step can find by its
// prefix and overwrite in place; `used` keeps the linker from dropping it.
constexpr char make_marker_char(std::size_t i) {
    return i < kPrefix.size() ? kPrefix[i] : build::kInstallerKind[i - kPrefix.size()];
}
[[gnu::used]] volatile const char kMarker[28] = {
    make_marker_char(0),  make_marker_char(1),  make_marker_char(2),  make_marker_char(3),  make_marker_char(4),
    make_marker_char(5),  make_marker_char(6),  make_marker_char(7),  make_marker_char(8),  make_marker_char(9),
    make_marker_char(10), make_marker_char(11), make_marker_char(12), make_marker_char(13), make_marker_char(14),
    make_marker_char(15), make_marker_char(16), make_marker_char(17), make_marker_char(18), make_marker_char(19),
    make_marker_char(20), make_marker_char(21), make_marker_char(22), make_marker_char(23), make_marker_char(24),
    make_marker_char(25), make_marker_char(26), '\0'};

}  // namespace

std::string_view installer_marker() {
    // Read through the volatile object, so the compiler cannot fold in the built value.
    static const std::string copy = [] {
        std::string s;
        for (int i = 0; i < 27; ++i) s.push_back(kMarker[i]);
        return s;
    }();
    return copy;
}

std::optional<InstallerKind> installer_kind_from_marker(std::string_view marker) {
    if (marker.size() != 27 || marker.substr(0, 24) != kPrefix) return std::nullopt;
    auto kind = marker.substr(24);
    if (kind == "DEB") return InstallerKind::deb;
    if (kind == "RPM") return InstallerKind::rpm;
    if (kind == "APP") return InstallerKind::appimage;
    if (kind == "MSI") return InstallerKind::msi;
    if (kind == "NSS") return InstallerKind::nsis;
    return std::nullopt;
}

}  // namespace qk::config
