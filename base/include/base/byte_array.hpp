#pragma once
// The one way bytes are compiled into the program: as C++ source, by the build's own
// tools (qk_embed_files for plain files, qk_embed_assets for the front-end).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

namespace qk::base {

// Writes `alignas(16) {linkage}const std::uint8_t {name}[]` holding `bytes` and a closing 0 (so an
// empty file is still an array), and `{linkage}const std::size_t {name}_size`, the
// number of bytes without the 0. `linkage` is "extern " for arrays other files name.
inline void write_byte_array(std::ostream& out, std::string_view name, std::span<const std::uint8_t> bytes,
                             std::string_view linkage) {
    out << "alignas(16) " << linkage << "const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) out << (i % 24 ? "" : "\n") << static_cast<unsigned>(bytes[i]) << ',';
    out << "\n0};\n" << linkage << "const std::size_t " << name << "_size = " << bytes.size() << ";\n";
}

}  // namespace qk::base
