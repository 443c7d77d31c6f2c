#include "updates/updates.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/app_state.h"
#include "lib/fatal.h"
#include "runtime/clock.hpp"
#include "updates/pending_update.h"
#include "updates/updater/updater.h"

namespace qk::app {

// Never destroyed: a detached checker may still be running when the process ends.
PendingUpdate& PENDING_UPDATE = *new PendingUpdate();

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 20s;
constexpr auto kCheckPeriod = 21600s;
constexpr const char* kUnlockFirst = "Unlock the keyboard before updating";

UpdateInfo info_of(const updater::FoundUpdate& found) {
    return UpdateInfo{runtime::to_string(found.version), runtime::to_string(found.current_version), found.notes};
}

runtime::Error could_not_install(const runtime::Error& why) {
    return runtime::fail("Couldn't install the update: " + why.text);
}

// "update-available" to every window. Called with the slot's lock held: emitting only
// queues the event for the loop and never waits, so the lock is still held only briefly.
void tell_pages(const runtime::App& app, const UpdateInfo& info) {
    base::ignore_result(app.emit("update-available", update_info_value(info)),
                        "fails only once the loop has ended: no page is left");
}

void error_line(std::string_view text) {
    const std::string line = one_line(text);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The well-formed UTF-8 sequence that `text` starts with (Unicode's table of well-formed
// byte sequences: no overlong form, no surrogate, nothing past U+10FFFF); none when the
// bytes there are no such sequence.
std::optional<Decoded> decode_utf8(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t code_point = 0;
    // The range of the second byte; the bytes after it are 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;   // shorter forms are overlong
        if (lead == 0xed) high = 0x9f;  // U+D800 to U+DFFF are surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xf0) low = 0x90;   // overlong
        if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return std::nullopt;
        code_point = (code_point << 6) | (b & 0x3f);
    }
    return Decoded{code_point, length};
}

// Characters that change how the rest of a line is shown: the bidirectional embeddings,
// overrides and isolates, and the line and paragraph separators.
bool reorders_or_breaks(char32_t c) {
    return (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string one_line(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex2 = [](unsigned value) { return std::string{kHex[(value >> 4) & 15], kHex[value & 15]}; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = decode_utf8(text.substr(i));
        if (!decoded) {
            // Not part of any character: the byte itself, so nothing unread reaches the
            // terminal (0x9B alone starts a control sequence on some).
            out += "\\x" + hex2(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t c = decoded->code_point;
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += "\\x" + hex2(c);
        else if ((c >= 0x80 && c <= 0x9f) || reorders_or_breaks(c))
            out += "\\u" + hex2(c >> 8) + hex2(c);
        else out.append(text.substr(i, decoded->length));
        i += decoded->length;
    }
    return out;
}

runtime::Json update_info_value(const UpdateInfo& info) {
    runtime::Json value = runtime::Json::object();
    value["version"] = info.version;
    value["currentVersion"] = info.current_version;
    value["notes"] = info.notes ? runtime::Json(*info.notes) : runtime::Json(nullptr);
    return value;
}

std::string serialize_update_info(const UpdateInfo& info) { return update_info_value(info).dump(); }

bool updates_allowed(const runtime::App& app) {
    AppState& state = app.state<AppState>();
    std::lock_guard lock(state.mutex);
    return state.record.phase == LockPhase::idle;
}

runtime::Result<std::optional<UpdateInfo>> run_update_check(const runtime::App& app) {
    auto updater = updater::get_updater(app);
    if (!updater) return runtime::fail(updater.error());

    std::optional<updater::FoundUpdate> found;
    auto result = updater::check(*updater);
    if (auto* error = std::get_if<updater::CheckError>(&result)) {
        if (error->kind != updater::CheckErrorKind::no_valid_release) return runtime::fail(error->text);
        error_line("update check: no published release in the update feed yet");
    } else {
        found = std::move(std::get<std::optional<updater::FoundUpdate>>(result));
    }

    std::optional<UpdateInfo> info;
    if (found) info = info_of(*found);
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        PENDING_UPDATE.update = std::move(found);
        ++PENDING_UPDATE.checks;
        PENDING_UPDATE.put_off = false;
        // The slot is filled first, so a page reacting to the event can install at once.
        // Sent before the slot is let go, so the events leave in the order of the slot's
        // writes: another check's newer update is never followed by this older one.
        if (info) tell_pages(app, *info);
    }
    return info;
}

void tell_waiting_update(const runtime::Window& window, std::string_view event) {
    if (event != "update-available") return;
    std::lock_guard lock(PENDING_UPDATE.mutex);
    if (!PENDING_UPDATE.update || PENDING_UPDATE.put_off) return;
    // Sent before the slot is let go: a check that writes it meanwhile tells of its own
    // update after this one.
    base::ignore_result(window.app().emit_to(window.label(), "update-available",
                                             update_info_value(info_of(*PENDING_UPDATE.update))),
                        "fails only once the loop has ended: no page is left");
}

void put_off_update(std::string_view version) {
    std::lock_guard lock(PENDING_UPDATE.mutex);
    // A check may have put another update in the slot since the card was shown: that one has
    // not been put off.
    if (PENDING_UPDATE.update && runtime::to_string(PENDING_UPDATE.update->version) == version)
        PENDING_UPDATE.put_off = true;
}

void update_checker_loop(runtime::App app) {
    runtime::sleep_for(kFirstCheckDelay);
    for (;;) {
        if (updates_allowed(app)) {
            auto checked = app.block_on([app] { return run_update_check(app); });
            if (!checked) error_line("update check failed: " + checked.error().text);
        }
        // Counted from the end of this cycle; a skipped cycle waits the full period.
        runtime::sleep_for(kCheckPeriod);
    }
}

void start_update_checker(runtime::App app) {
    start_detached([app = std::move(app)] { update_checker_loop(app); }, "start the update checker", "update-checker");
}

runtime::Result<std::optional<UpdateInfo>> check_for_update(const runtime::App& app) { return run_update_check(app); }

runtime::Status install_update(const runtime::App& app) {
    if (!updates_allowed(app)) return runtime::fail(kUnlockFirst);
    std::optional<updater::FoundUpdate> taken;
    std::uint64_t checks_at_take = 0;
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        taken = std::exchange(PENDING_UPDATE.update, std::nullopt);
        checks_at_take = PENDING_UPDATE.checks;
    }
    if (!taken) return runtime::fail("No update is ready to install");

    std::optional<updater::SavedInstaller> saved;
    {
        auto downloaded = updater::download_and_verify(*taken);
        if (!downloaded) return could_not_install(downloaded.error());
        saved.emplace(std::move(*downloaded));
    }

    // The download can take minutes, and a lock may have begun meanwhile: ending the
    // process now would give the keyboard back in the middle of it. So the phase is asked
    // again, and the installer started, under the session's lock, which begin_lock takes
    // first: no lock can begin between the two. The start only spawns the installer and
    // ends the process; it waits for no other thread, so the lock is never held longer
    // than a spawn.
    std::optional<runtime::Status> started;
    {
        AppState& state = app.state<AppState>();
        std::lock_guard lock(state.mutex);
        if (state.record.phase == LockPhase::idle) started = updater::start_installer_and_exit(*saved);
    }
    saved.reset();  // the installer did not start (or returned): its folder goes
    if (started) {
        if (!*started) return could_not_install(started->error());
        app.restart();
        return runtime::Status::success();
    }

    // A lock began during the download. The update waits for the next install, unless a
    // check has answered since: what that check found (or did not) is newer.
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        if (PENDING_UPDATE.checks == checks_at_take && !PENDING_UPDATE.update) {
            const UpdateInfo info = info_of(*taken);
            PENDING_UPDATE.update = std::move(taken);
            PENDING_UPDATE.put_off = false;
            // The pages are told again: one loaded again during the download never heard of
            // it, and the page that asked may have gone with its request. Sent under the
            // slot's lock, as a check's is.
            tell_pages(app, info);
        }
    }
    return runtime::fail(kUnlockFirst);
}

}  // namespace qk::app
