#pragma once
// The update checker: the "update-checker" thread, the one check routine shared with the
// check_for_update command, the pending update it leaves for install_update, and the
// "update-available" event.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace qk::app {

// What the pages see of an update: the payload of "update-available" and the reply of
// check_for_update.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    bool operator==(const UpdateInfo&) const = default;
};

// Compact, keys in this order, notes null when absent:
// {"version":"1.2.0","currentVersion":"1.1.0","notes":null}
std::string serialize_update_info(const UpdateInfo& info);
// The same record as a reply or payload value.
runtime::Json update_info_value(const UpdateInfo& info);

// Feed text (a version, an address, a server's message) as part of one line on standard
// error: line ends, tabs and other control characters are written as escapes ("\n",
// "\r", "\t", "\x1b", "\u009b"), and so are the characters that would reorder or
// break the line (the bidirectional controls U+202A to U+202E and U+2066 to U+2069, the
// separators U+2028 and U+2029: "\u202e") and every byte that is not part of valid
// UTF-8 ("\x9b"). Everything else, other languages' text included, stays as it is.
std::string one_line(std::string_view text);

// Starts the detached thread "update-checker". A thread that cannot be started is fatal
// ("start the update checker").
void start_update_checker(runtime::App app);

// The thread body; never returns. First check 20 s after it starts, then one 21,600 s
// after the end of each cycle; a cycle runs a check only while no lock session runs, and
// a skipped one is not made up.
[[noreturn]] void update_checker_loop(runtime::App app);

// True exactly while the lock phase is idle.
bool updates_allowed(const runtime::App& app);

// The one check: asks the feed, puts what it found (the update, or nothing) in the
// pending-update slot, then sends "update-available" when there is an update. A failed
// check leaves the slot alone and returns the error text. When nothing is published yet
// it writes one line on standard error and counts as no update.
runtime::Result<std::optional<UpdateInfo>> run_update_check(const runtime::App& app);

// The page of `window` has begun to listen to `event`: for "update-available", it is sent the
// update that waits to be installed, if one does and it was not put off. A page loaded again
// (the panel's, when the pages move to a new web process or after one crashed) so shows what
// the page before it was told, and not a card the user hid with "Later".
void tell_waiting_update(const runtime::Window& window, std::string_view event);

// Body of the command put_off_update ("Later" on the update card): the waiting update, when
// it is still `version`, is no longer told to a page that begins to listen. A check that
// writes the slot, or an install that gives its update back, tells the pages again.
void put_off_update(std::string_view version);

// Body of the asynchronous command check_for_update: the update, none (reply null), or
// the rejection text. Runs in any lock phase.
runtime::Result<std::optional<UpdateInfo>> check_for_update(const runtime::App& app);

// Body of the asynchronous command install_update: returns only with the rejection text.
// When the installer has started, the process has already ended with exit code 0. (Should
// the install ever return with success, the runtime is asked to restart the program.)
// The phase must be idle when it is asked and again when the download has been verified;
// the installer starts under the session's lock, so no lock begins in between. When a
// lock began during the download, nothing starts, the download is removed and the update
// goes back into the slot unless a check has written it since.
runtime::Status install_update(const runtime::App& app);

}  // namespace qk::app
