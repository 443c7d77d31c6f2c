/*
 * Keeps the automatic-detection switch. Its file is read through a strict UTF-8 trim, so the
 * switch is on only when the trimmed text is exactly "on", and it is written atomically.
 * auto_detect_status reads the switch and its reason from the session record under the AppState
 * mutex. apply_auto_detect tries to start a detector outside the lock, then records the failure
 * text as the reason, which makes an enabled switch report needs_permission; supported and running
 * are always reported false.
 */
#include "lib/auto_detect.h"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>

#include "lib/app_state.h"
#include "lib/files.h"

namespace qk::app {

namespace {

using nlohmann::ordered_json;

// Decodes one UTF-8 sequence at `pos` (strictly: no overlong forms, no surrogates, at
// most U+10FFFF). False on malformed input.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) {
    // Precondition: pos < text.size(), which the caller's loop guarantees.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte's high bits give the sequence length; `min` is the smallest code point that
    // length may encode, which is how overlong forms are refused.
    if (lead < 0x80) {
        out = lead;
        pos += 1;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        // A continuation byte, or any byte from 0xF8 up, cannot start a sequence.
        return false;
    }
    // A sequence cut off by the end of the text is malformed.
    if (pos + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six payload bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // C0 80 decodes to 0, below min 0x80, so it is refused as overlong; surrogate halves are
    // refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    pos += length;
    return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text between the first and the last code point that is not white space; none when
// the text is not valid UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view text) {
    // `first` still at text.size() means no code point other than white space has been seen; `end`
    // is the byte just past the last such code point.
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        char32_t c = 0;
        // One malformed sequence anywhere, even inside the white space, voids the whole text.
        if (!next_code_point(text, pos, c)) return std::nullopt;
        if (is_white_space(c)) continue;
        if (first == text.size()) first = start;
        end = pos;
    }
    // Empty or all-white-space text gives an empty view, not none.
    if (first == text.size()) return std::string_view{};
    return text.substr(first, end - first);
}

AppState& app_state(const runtime::App& app) { return app.state<AppState>(); }

}  // namespace

namespace {
ordered_json ordered(const AutoDetectStatus& status) {
    ordered_json out = ordered_json::object();
    out["enabled"] = status.enabled;
    out["supported"] = status.supported;
    out["running"] = status.running;
    out["needsPermission"] = status.needs_permission;
    return out;
}
}  // namespace

std::string auto_detect_status_json(const AutoDetectStatus& status) { return ordered(status).dump(); }

runtime::Json auto_detect_status_value(const AutoDetectStatus& status) { return runtime::Json(ordered(status)); }

std::optional<std::filesystem::path> auto_detect_pref_path(const runtime::App& app) {
    runtime::Result<std::filesystem::path> folder = app.app_data_dir();
    if (!folder) return std::nullopt;
    return *folder / AUTO_DETECT_FILE;
}

bool auto_detect_pref_from_text(const std::optional<std::string>& content) {
    if (!content) return false;
    const std::optional<std::string_view> trimmed = trimmed_utf8(*content);
    // Case-sensitive: " on\n" is on, while "ON", "on!", unreadable content and invalid UTF-8 are
    // all off.
    return trimmed && *trimmed == "on";
}

bool read_auto_detect_pref(const runtime::App& app) {
    const std::optional<std::filesystem::path> path = auto_detect_pref_path(app);
    if (!path) return false;
    return auto_detect_pref_from_text(read_small_file(*path));
}

void write_auto_detect_pref(const runtime::App& app, bool enabled) {
    const std::optional<std::filesystem::path> path = auto_detect_pref_path(app);
    if (!path) return;
    std::error_code ignored;
    // Errors go into `ignored`; the write is attempted either way.
    std::filesystem::create_directories(path->parent_path(), ignored);
    // Not saved: the switch holds until the program ends.
    write_file_atomically(*path, enabled ? "on" : "off");
}

base::Result<void, keylock::KeylockError> start_cleaning_detection(const runtime::App& /*app*/) {
    return keylock::KeylockError{
        keylock::KeylockError::Unsupported{"detecting cleaning is not available on this system yet"}};
}

AutoDetectStatus auto_detect_status(const runtime::App& app) {
    AppState& state = app_state(app);
    std::lock_guard lock(state.mutex);
    const SessionRecord& record = state.record;
    AutoDetectStatus status;
    status.enabled = record.auto_detect_enabled;
    status.supported = false;
    status.running = false;
    // Once apply_auto_detect has run on an enabled switch the reason is set, so this reads as
    // needing permission.
    status.needs_permission = record.auto_detect_enabled && record.auto_detect_reason.has_value();
    return status;
}

void apply_auto_detect(const runtime::App& app, bool /*helper_ready: no detector needs a helper here*/) {
    AppState& state = app_state(app);
    {
        std::lock_guard lock(state.mutex);
        // Turned off: the reason is cleared under the same lock that read the switch.
        if (!state.record.auto_detect_enabled) {
            state.record.auto_detect_running = false;
            state.record.auto_detect_reason.reset();
            return;
        }
    }
    // Not under the lock: a detector could take its time to start.
    const base::Result<void, keylock::KeylockError> started = start_cleaning_detection(app);
    std::lock_guard lock(state.mutex);
    // Turned off meanwhile: the call that turned it off has cleared the reason itself.
    if (!state.record.auto_detect_enabled) return;
    // Only a failed start sets the reason, as the text of keylock_error_text.
    if (!started) state.record.auto_detect_reason = keylock::keylock_error_text(started.error());
    // Running stays false after every attempt.
    state.record.auto_detect_running = false;
}

}  // namespace qk::app
