// The simulated hook port: hooks live in a table, each hook thread has a queue, and the
// test's injected events are handed to the hook procedure on the hook's own thread,
// as Windows does while that thread waits for a message.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "hook_port.h"
#include "keylock/sim_port.h"
#include "keylock/virtual_keys.h"

namespace qk::keylock {

namespace {

enum class ItemKind { Key, Quit, Error };

// One entry in a hook thread's queue. Only Key items carry a reply promise, which inject waits on;
// Quit and Error items leave it null.
struct Item {
    ItemKind kind;
    int code = 0;
    std::uint32_t message = 0;
    std::uint32_t vk = 0;
    std::shared_ptr<std::promise<std::intptr_t>> reply;
};

// token is the handle given back to the engine, and since it starts at 1 it is never null;
// thread_id picks the queue that receives the events.
struct InstalledHook {
    std::uintptr_t token;
    port::HookProc proc;
    std::uint32_t thread_id;
};

// Every field is read and written under mutex, and changed is notified whenever something that
// get_message, set_windows_hook_ex or wait_for waits on may have changed.
struct SimState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> module_failure;
    std::optional<std::string> install_failure;
    bool install_held = false;
    bool quit_held = false;
    std::vector<InstalledHook> hooks;
    std::map<std::uint32_t, std::deque<Item>> queues;
    std::uintptr_t next_token = 1;
    std::uint32_t next_thread_id = 1000;
    int next_hook_calls = 0;
    int threads_started = 0;
    int threads_ended = 0;
};

// Never destroyed: detached hook threads may still use it while the process exits.
SimState& state() {
    static SimState* s = new SimState;
    return *s;
}

// Marks a thread that used the port, and its end (after a join it has run).
struct ThreadMark {
    std::uint32_t id;
    ThreadMark() {
        std::lock_guard lock(state().mutex);
        id = state().next_thread_id++;
        ++state().threads_started;
    }
    ~ThreadMark() {
        std::lock_guard lock(state().mutex);
        state().queues.erase(id);  // unanswered events see a broken promise
        ++state().threads_ended;
        state().changed.notify_all();
    }
};

// Built on a thread's first use of the port and destroyed when that thread exits, which is how
// threads_ended counts finished hook threads.
thread_local ThreadMark thread_mark;
thread_local std::string last_error;

std::uint32_t this_thread_id() { return thread_mark.id; }

// Returns the thread's first hook. The pointer points into hooks and stays valid only while the
// mutex is held and the vector is unchanged.
InstalledHook* hook_of_thread(std::uint32_t thread_id) {
    for (InstalledHook& hook : state().hooks) {
        if (hook.thread_id == thread_id) return &hook;
    }
    return nullptr;
}

}  // namespace

namespace port {

ModuleHandle get_module_handle() {
    const std::uint32_t id = this_thread_id();
    std::lock_guard lock(state().mutex);
    if (state().module_failure) {
        last_error = *state().module_failure;
        return nullptr;
    }
    // The handle is the thread's id turned into a pointer, which is never null because ids start
    // at 1000.
    return reinterpret_cast<ModuleHandle>(static_cast<std::uintptr_t>(id));
}

HookHandle set_windows_hook_ex(HookProc proc, ModuleHandle module) {
    const std::uint32_t id = this_thread_id();
    std::unique_lock lock(state().mutex);
    // An install first waits out hold_install, then checks the set failure, then the module, so a
    // held install that was also told to fail fails only after release_install.
    state().changed.wait(lock, [] { return !state().install_held; });
    if (state().install_failure) {
        last_error = *state().install_failure;
        return nullptr;
    }
    if (module == nullptr) {
        last_error = "The parameter is incorrect. (0x80070057)";
        return nullptr;
    }
    const std::uintptr_t token = state().next_token++;
    state().hooks.push_back(InstalledHook{token, proc, id});
    // Creates the empty queue, so post_thread_quit can reach this thread from now on, as the port
    // promises after a successful install.
    state().queues[id];
    state().changed.notify_all();
    return reinterpret_cast<HookHandle>(token);
}

// Only counts the pass-on; it always answers 0.
std::intptr_t call_next_hook_ex(int, std::uintptr_t, std::intptr_t) {
    std::lock_guard lock(state().mutex);
    ++state().next_hook_calls;
    return 0;
}

int get_message() {
    const std::uint32_t id = this_thread_id();
    std::unique_lock lock(state().mutex);
    for (;;) {
        std::deque<Item>& queue = state().queues[id];
        // A held quit stays at the front, so it also holds back every event queued after it until
        // release_quit.
        if (queue.empty() || (queue.front().kind == ItemKind::Quit && state().quit_held)) {
            state().changed.wait(lock);
            continue;
        }
        Item item = std::move(queue.front());
        queue.pop_front();
        if (item.kind == ItemKind::Quit) return 0;
        if (item.kind == ItemKind::Error) return -1;

        // The hook is looked up only now, so an event for a thread whose hook was removed
        // meanwhile is answered 0 without calling any procedure.
        InstalledHook* hook = hook_of_thread(id);
        port::HookProc proc = hook ? hook->proc : nullptr;
        // The lock is released while the procedure runs, because the engine's callback may call
        // back into the port, such as post_thread_quit when it stops the lock, and that needs this
        // mutex.
        lock.unlock();
        // Only the key code and the up flag are filled in, with the up flag set only for WM_KEYUP
        // and WM_SYSKEYUP; scan code, time and extra info stay 0.
        KBDLLHOOKSTRUCT record{item.vk, 0, item.message == WM_KEYUP || item.message == WM_SYSKEYUP ? LLKHF_UP : 0,
                               0, 0};
        const std::intptr_t result =
            proc ? proc(item.code, item.message, reinterpret_cast<std::intptr_t>(&record)) : 0;
        item.reply->set_value(result);
        lock.lock();
    }
}

// A handle that matches no token gives false. The thread's queue stays either way, so quits can
// still be posted to it.
bool unhook_windows_hook_ex(HookHandle hook) {
    std::lock_guard lock(state().mutex);
    auto& hooks = state().hooks;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (it->token == reinterpret_cast<std::uintptr_t>(hook)) {
            hooks.erase(it);
            state().changed.notify_all();
            return true;
        }
    }
    return false;
}

std::uint32_t get_current_thread_id() { return this_thread_id(); }

// Fails for a thread that never installed a hook or has already ended, since only those have no
// queue.
bool post_thread_quit(std::uint32_t thread_id) {
    std::lock_guard lock(state().mutex);
    auto queue = state().queues.find(thread_id);
    if (queue == state().queues.end()) return false;
    queue->second.push_back(Item{ItemKind::Quit, 0, 0, 0, nullptr});
    state().changed.notify_all();
    return true;
}

std::string last_error_text() { return last_error; }

}  // namespace port

namespace sim {

// Leaves hooks, queues and the token and thread-id counters alone, so handles and ids stay unique
// across tests.
void reset() {
    std::lock_guard lock(state().mutex);
    state().module_failure.reset();
    state().install_failure.reset();
    state().install_held = false;
    state().quit_held = false;
    state().next_hook_calls = 0;
    state().threads_started = 0;
    state().threads_ended = 0;
    state().changed.notify_all();
}

void fail_module_handle(std::string text) {
    std::lock_guard lock(state().mutex);
    state().module_failure = std::move(text);
}

void fail_install(std::string text) {
    std::lock_guard lock(state().mutex);
    state().install_failure = std::move(text);
}

void hold_install() {
    std::lock_guard lock(state().mutex);
    state().install_held = true;
}

void release_install() {
    std::lock_guard lock(state().mutex);
    state().install_held = false;
    state().changed.notify_all();
}

void hold_quit() {
    std::lock_guard lock(state().mutex);
    state().quit_held = true;
}

void release_quit() {
    std::lock_guard lock(state().mutex);
    state().quit_held = false;
    state().changed.notify_all();
}

std::optional<std::intptr_t> inject(std::uint32_t message, std::uint32_t vk, int code) {
    auto reply = std::make_shared<std::promise<std::intptr_t>>();
    std::future<std::intptr_t> result = reply->get_future();
    {
        std::lock_guard lock(state().mutex);
        if (state().hooks.empty()) return std::nullopt;
        // The newest hook is the first to see an event.
        state().queues[state().hooks.back().thread_id].push_back(Item{ItemKind::Key, code, message, vk, reply});
        state().changed.notify_all();
    }
    try {
        // Blocks until the hook thread has run the procedure on this event; the lock is already
        // released, so get_message can take it.
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the hook thread ended before it got to the event
    }
}

// Does nothing when no hook is installed; otherwise the failure is queued behind any events
// already waiting for the newest hook.
void fail_next_get_message() {
    std::lock_guard lock(state().mutex);
    if (state().hooks.empty()) return;
    state().queues[state().hooks.back().thread_id].push_back(Item{ItemKind::Error, 0, 0, 0, nullptr});
    state().changed.notify_all();
}

int installed_hooks() {
    std::lock_guard lock(state().mutex);
    return static_cast<int>(state().hooks.size());
}

int next_hook_calls() {
    std::lock_guard lock(state().mutex);
    return state().next_hook_calls;
}

int threads_started() {
    std::lock_guard lock(state().mutex);
    return state().threads_started;
}

int threads_ended() {
    std::lock_guard lock(state().mutex);
    return state().threads_ended;
}

// Waits for both counts to match exactly, not just to reach those values, and returns false when
// timeout passes first.
bool wait_for(int hooks, int ended_threads, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state().mutex);
    return state().changed.wait_for(lock, timeout, [&] {
        return static_cast<int>(state().hooks.size()) == hooks && state().threads_ended == ended_threads;
    });
}

}  // namespace sim
}  // namespace qk::keylock
