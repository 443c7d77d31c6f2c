// A page's requests as the runtime reads them. The bytes are read as the text a page posts
// on the command channel, which becomes a request (or the refusal "malformed command
// message") and is routed from each kind of window the program has, as the event loop
// routes it: the permission check with the program's own table, the built-in commands'
// arguments, the program's dispatcher. Every request is answered exactly once, and a
// refused page is never told anything but a refusal. The same bytes are also read as the
// address of a resource that a page asks the runtime's scheme for: it resolves to an entry
// of the table, served whole, or to nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "runtime/assets.hpp"
#include "runtime/bridge.hpp"
#include "runtime/headless.hpp"

namespace {

namespace rt = qk::runtime;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "page request: %s\n", what);
    std::abort();
}

struct Caller {
    const char* label;
    bool local_origin;
};
// The program's four kinds of window, and a page that was not served by the program.
constexpr Caller kCallers[] = {
    {"main", true}, {"island-0", true}, {"overlay-1", true}, {"welcome", true}, {"main", false},
};

// The program's dispatcher knows a few names; everything else is not found.
bool dispatch(rt::CommandRequest request, rt::Responder out) {
    if (request.name != "get_state" && request.name != "set_island_prefs") return false;
    if (request.bytes_payload) {
        out.reject("invalid args for command `" + request.name + "`");
    } else {
        out.resolve(std::move(request.args));
    }
    return true;
}

// A headless runtime with the program's own configuration (its permission table) and its
// windows. Listeners that pages add pile up in it, so it is started afresh now and then.
class Desk {
public:
    rt::headless::Headless& runtime() {
        if (!runtime_ || ++used_ > 2000) start();
        return *runtime_;
    }

private:
    void start() {
        if (runtime_) runtime_->shutdown();
        auto config = qk::config::build_app_config(rt::AssetTable{});
        require(config.ok(), "the program's configuration does not build");
        rt::AppBuilder builder;
        builder.dispatcher = dispatch;
        rt::headless::Options options;
        options.workers = 1;
        runtime_ = rt::headless::Headless::start(std::move(builder), std::move(*config), std::move(options));
        for (const Caller& c : kCallers) {
            rt::WindowBuilder window;
            window.label = c.label;
            qk::base::ignore_result(runtime_->app().build_window(window),
                                    "without the window the requests are refused, also under test");
        }
        used_ = 0;
    }

    std::shared_ptr<rt::headless::Headless> runtime_;
    int used_ = 0;
};

void route(rt::headless::Headless& runtime, std::string_view text) {
    for (const Caller& caller : kCallers) {
        std::optional<rt::CommandRequest> request = rt::read_page_message(text, caller.label, caller.local_origin);
        if (!request) continue;
        require(request->window_label == caller.label && request->local_origin == caller.local_origin,
                "the request names another caller");
        auto answers = std::make_shared<std::atomic<int>>(0);
        auto outcome = std::make_shared<rt::CommandOutcome>();
        rt::Responder out(request->name, [answers, outcome](rt::CommandOutcome o) {
            if (answers->fetch_add(1) == 0) *outcome = std::move(o);
        });
        const bool local = request->local_origin;
        const std::string name = request->name;
        auto routed = runtime.app().run_on_main_thread_sync([&runtime, &request, out] {
            rt::route_command(runtime, dispatch, std::move(*request), out);
        });
        require(routed.ok(), "the event loop did not take the request");
        // Every route answers on the loop, before it returns, here.
        require(answers->load() == 1, "a request was not answered exactly once");
        if (!local) {
            require(!outcome->ok && outcome->error == rt::acl_refusal_text(name), "a foreign page was answered");
        }
    }
}

struct Resources {
    std::map<std::string, std::string, std::less<>> files = {
        {"/index.html", "<!doctype html><script type=\"module\" src=\"/assets/index-1.js\"></script>"},
        {"/island.html", "<script>window.x = 1;</script>"},
        {"/assets/index-1.js", "export const a = 1;"},
        {"/welcome/index.html", "<p>welcome</p>"},
        {"/fonts/a b.woff2", "wOF2"},
        {"/%41.txt", "percent"},
    };
    rt::AppConfiguration config;

    Resources() {
        config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
        config.assets = rt::make_asset_table({files.begin(), files.end()});
    }
};

void serve(const Resources& resources, std::string_view path) {
    const auto key = rt::resolve_asset_key(resources.config.assets, path);
    if (key) require(resources.files.count(*key) == 1, "a request resolved to no entry of the table");
    const auto served = rt::serve_asset(resources.config, path);
    require(served.ok() == key.ok(), "serving and resolving disagree");
    if (!served) return;
    require(served->key == *key, "another entry was served than resolved");
    require(served->body == resources.files.find(*key)->second, "an entry was not served whole");
    const bool page = served->key.ends_with(".html");
    require(page == (served->headers.size() == 1 && served->headers[0].first == "Content-Security-Policy"),
            "a page without its policy, or a policy on something else");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept to the end of the process: the runtime's threads may still hold it at exit.
    static Desk& desk = *new Desk;
    static const Resources& resources = *new Resources;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    route(desk.runtime(), text);
    serve(resources, text);
    return 0;
}
