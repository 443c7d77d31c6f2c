#pragma once
// The one GTK runtime of a test process (GTK starts once per process), its fixture pages
// and the test commands its dispatcher answers.
//
// Test commands: "echo" replies its arguments; "refuse" rejects with "Nope: {text}";
// "later" replies from a worker after `ms` milliseconds; "drop" never answers;
// "whoami" replies {label, loop}; "bytes" replies {bytes, size} for a raw payload.
//
// Pages: index.html (a plain page), transparent.html (a red box on a see-through page),
// drag.html, csp.html, frame.html, and reload.html, which at every load listens to "tick"
// (payloads kept in window.__ticks) and then invokes "hello" {shell}.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/gtk.hpp"

namespace qk::runtime::gtk::testing {

// The program's policy, a small front-end and grants shaped like the program's.
AppConfiguration fixture_config();

// The runtime, started on first use with fixture_config() and per-user folders in a
// temporary directory.
Gtk& runtime();
App app();
const std::filesystem::path& temp_home();

// From now on each request for the page file at `path` (as "/reload.html") waits until
// let_requests_go(); held_requests() tells how many have come since.
void hold_requests(std::string path);
void let_requests_go();
std::size_t held_requests();

// The test commands, for any runtime's dispatcher; false for other names.
bool test_commands(Runtime& rt, CommandRequest r, Responder out);

// A command handler tried before the test commands; false passes the request on.
void set_extra_commands(Dispatcher extra);
// What the runtime calls when a page begins to listen to an event; none: nothing.
void set_listen_handler(PageListenHandler handler);

// Builds the window and waits until its page has loaded: WebKit has reported the load
// finished and the document has fired its load event, so the page's scripts have run.
Status open_window(WindowBuilder builder, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Closes every window and waits until they are gone.
void close_all_windows();

// The opening of a page script that waits until the page's fonts have settled: every face
// its text asks for has arrived or failed. WebKitGTK tells neither by document.fonts.ready,
// which stays resolved once it has resolved, nor by a face's status, which reads "error"
// while a face that swaps in (font-display: swap) is still on its way; a face's `loaded`
// promise settles only then. Laying the page out first has its text ask for its faces now;
// a face that arrives can have the page ask for more.
extern const char* const kFontsSettled;

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the screen draws item `id` of the open menu of tray icon `tray` selected: unlike
// its item `other`. Two items drawn apart tell only that one of them is selected, so `other`
// must be one that cannot be selected then, not even on the selection's way to `id`.
bool tray_menu_item_drawn_selected(Gtk& rt, const std::string& tray, const char* id, const char* other);
// Points at the open menu's item `last` and waits until it is drawn selected, unlike `other`
// (an item nothing selects meanwhile): the runtime has then had every earlier event of the
// test's that the server gave it, whichever of its windows they went to.
::testing::AssertionResult tray_menu_had_everything_before(Gtk& rt, const std::string& tray, const char* last,
                                                            const char* other);

// Where screenshots go: <build dir>/gtk-artifacts.
std::filesystem::path artifacts_dir();

// The live web content processes this process started.
std::vector<int> web_content_processes();

// Whether the runtime has put the window titled `title` on screen (or asked the window manager
// to): its toplevel is visible, read on the loop, whenever the window manager maps it.
bool shown_by_runtime(const std::string& title);

}  // namespace qk::runtime::gtk::testing
