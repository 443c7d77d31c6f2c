#pragma once
// The kind of installer this build was packaged for, read from a 27-character marker
// in the program file that the packaging step may overwrite: a fixed 24-character
// prefix ending in "_VAR_" and three letters.

#include <optional>
#include <string_view>

namespace qk::config {

enum class InstallerKind { deb, rpm, appimage, msi, nsis };

// The marker as compiled in (or as the packaging step left it).
std::string_view installer_marker();

// The kind named by `marker`; none for a text of any other length or content.
std::optional<InstallerKind> installer_kind_from_marker(std::string_view marker);

inline std::optional<InstallerKind> installer_kind() { return installer_kind_from_marker(installer_marker()); }

}  // namespace qk::config
