#pragma once
// The program's own small files ("detect-cleaning", "welcomed-v1", "island.json").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qk::app {

// Whole-file write that never leaves a half-written file: the text goes to a temporary
// file in the same folder, is flushed to disk, and then renamed over `path`, so a crash
// at any point leaves either the old content or the new. The folder must exist.
// False on any failure (the old file, if any, is then untouched).
bool write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The whole content of a small file; none when it is missing or cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace qk::app
