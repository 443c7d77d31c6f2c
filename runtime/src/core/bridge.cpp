// Routing of a page's command: built-in commands are checked against the permission
// table and answered here, through the port; everything else goes to the program.

#include "runtime/bridge.hpp"

#include <functional>
#include <map>

namespace qk::runtime {
namespace {

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

// An absent monitor name becomes JSON null. The work area is nested as its own position and size.
Json monitor_json(const Monitor& m) {
    return Json{{"name", m.name ? Json(*m.name) : Json(nullptr)},
                {"position", position_json(m.position)},
                {"size", size_json(m.size)},
                {"workArea", Json{{"position", position_json(m.work_area_position)},
                                  {"size", size_json(m.work_area_size)}}},
                {"scaleFactor", m.scale_factor}};
}

Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// The window a window command is about: the "label" argument when given, else the caller.
std::string target_label(const CommandRequest& r) {
    // A label argument that is not a string is ignored, and the caller's window is used instead.
    if (r.args.is_object()) {
        auto it = r.args.find("label");
        if (it != r.args.end() && it->is_string()) return it->get<std::string>();
    }
    return r.window_label;
}

Result<std::string> string_arg(const CommandRequest& r, const char* key) {
    if (!r.args.is_object() || !r.args.contains(key))
        return fail("invalid args `" + std::string(key) + "` for command `" + r.name + "`: missing required key " + key);
    const Json& v = r.args.at(key);
    if (!v.is_string())
        return fail("invalid args `" + std::string(key) + "` for command `" + r.name + "`: expected a string");
    return v.get<std::string>();
}

// Accepts an unsigned integer, or a signed one that is zero or more. For example, 5 passes, while
// -1, 2.5 and "5" are refused.
Result<std::uint64_t> id_arg(const CommandRequest& r, const char* key) {
    if (!r.args.is_object() || !r.args.contains(key))
        return fail("invalid args `" + std::string(key) + "` for command `" + r.name + "`: missing required key " + key);
    const Json& v = r.args.at(key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return fail("invalid args `" + std::string(key) + "` for command `" + r.name +
                    "`: expected a non-negative integer");
    return v.get<std::uint64_t>();
}

// The encoder runs only on success, and a failure is rejected with the error's text.
template <class T>
void answer(const Responder& out, const Result<T>& r, std::function<Json(const T&)> encode) {
    if (r) out.resolve(encode(*r));
    else out.reject(r.error());
}

void answer(const Responder& out, const Status& s) {
    // A successful Status resolves with JSON null, since there is no value to return.
    if (s) out.resolve(nullptr);
    else out.reject(s.error());
}

// A built-in command is the first to answer its request, so a refusal is always delivered.
void refuse(const Responder& out, std::string text) { out.reject(std::move(text)); }

using Builtin = std::function<void(Runtime&, const CommandRequest&, const Responder&)>;

// The built-in commands this runtime offers. Every one of them is also in the
// permission table; a granted command not listed here is refused as unavailable.
const std::map<std::string, Builtin, std::less<>>& builtins() {
    // Built once on the first call. The transparent comparator lets find take a key without
    // building a std::string.
    static const std::map<std::string, Builtin, std::less<>> table = {
        // app
        {"plugin:app|version", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             out.resolve(rt.config().version);
         }},
        {"plugin:app|name", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             out.resolve(rt.config().package.name);
         }},
        {"plugin:app|identifier", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             out.resolve(rt.config().identifier);
         }},
        {"plugin:app|supports_multiple_windows", [](Runtime&, const CommandRequest&, const Responder& out) {
             out.resolve(true);
         }},
        // event
        {"plugin:event|listen", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             // Both arguments are checked before the runtime is touched. The listener is
             // registered for the calling window, and the page receives the id the runtime
             // returns.
             auto event = string_arg(r, "event");
             if (!event) return refuse(out, event.error());
             auto handler = id_arg(r, "handler");
             if (!handler) return refuse(out, handler.error());
             answer<std::uint64_t>(out, rt.listen(r.window_label, *event, *handler),
                                   [](const std::uint64_t& id) { return Json(id); });
         }},
        {"plugin:event|unlisten", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             // Removal is scoped to the calling window, the same scope that listen registers
             // under.
             auto event = string_arg(r, "event");
             if (!event) return refuse(out, event.error());
             auto id = id_arg(r, "eventId");
             if (!id) return refuse(out, id.error());
             answer(out, rt.unlisten(r.window_label, *event, *id));
         }},
        // window
        // The two commands that change a window act on the calling window only.
        {"plugin:window|start_dragging", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             answer(out, rt.start_dragging(r.window_label));
         }},
        {"plugin:window|internal_toggle_maximize", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             answer(out, rt.toggle_maximize(r.window_label));
         }},
        {"plugin:window|get_all_windows", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             out.resolve(rt.window_labels());
         }},
        {"plugin:window|is_visible", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             // Read-only window queries go through target_label, so a page may ask about another
             // window by its label.
             answer<bool>(out, rt.window_is_visible(target_label(r)), [](const bool& v) { return Json(v); });
         }},
        {"plugin:window|scale_factor", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             answer<double>(out, rt.window_scale_factor(target_label(r)), [](const double& v) { return Json(v); });
         }},
        {"plugin:window|outer_size", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             answer<PhysicalSize>(out, rt.window_outer_size(target_label(r)), size_json);
         }},
        {"plugin:window|theme", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             // Any theme other than dark is reported as "light".
             answer<Theme>(out, rt.window_theme(target_label(r)),
                           [](const Theme& t) { return Json(t == Theme::dark ? "dark" : "light"); });
         }},
        {"plugin:window|available_monitors", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             answer<std::vector<Monitor>>(out, rt.monitors(), [](const std::vector<Monitor>& ms) {
                 Json a = Json::array();
                 for (auto& m : ms) a.push_back(monitor_json(m));
                 return a;
             });
         }},
        {"plugin:window|primary_monitor", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             answer<std::optional<Monitor>>(out, rt.primary_monitor(), optional_monitor_json);
         }},
        {"plugin:window|monitor_from_point", [](Runtime& rt, const CommandRequest& r, const Responder& out) {
             // Integer values count as numbers here too and are converted to double.
             if (!r.args.is_object() || !r.args.contains("x") || !r.args.contains("y") ||
                 !r.args["x"].is_number() || !r.args["y"].is_number())
                 return refuse(out, "invalid args for command `" + r.name + "`: expected numbers x and y");
             answer<std::optional<Monitor>>(
                 out, rt.monitor_from_point(r.args["x"].get<double>(), r.args["y"].get<double>()),
                 optional_monitor_json);
         }},
        // webview: every window has exactly one web view, with the window's label
        {"plugin:webview|get_all_webviews", [](Runtime& rt, const CommandRequest&, const Responder& out) {
             Json a = Json::array();
             // Each web view is reported with its window's label, since the two are the same.
             for (auto& l : rt.window_labels()) a.push_back(Json{{"label", l}, {"windowLabel", l}});
             out.resolve(a);
         }},
    };
    return table;
}

}  // namespace

// The "plugin:" prefix alone decides the built-in route, so a prefixed name that is missing from
// the table is refused rather than handed to the dispatcher.
bool is_builtin_command(std::string_view name) { return name.rfind("plugin:", 0) == 0; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// A built-in command is checked against the grants with local_origin set to true, since non-local
// requests have already been turned away. It is then looked up and run. Any other command goes to
// the dispatcher without a permission check here. A null dispatcher, or one that returns false,
// leads to a not-found rejection.
void route_command(Runtime& runtime, const Dispatcher& dispatcher, CommandRequest request, Responder responder) {
    // Only pages served from the program's own front-end may call anything at all.
    if (!request.local_origin) {
        responder.reject(acl_refusal_text(request.name));
        return;
    }
    if (is_builtin_command(request.name)) {
        if (auto st = check_command_access(runtime.config().grants, request.name, request.window_label, true); !st) {
            responder.reject(st.error());
            return;
        }
        const auto& table = builtins();
        auto it = table.find(request.name);
        if (it == table.end()) {
            responder.reject("Command " + request.name + " is not available in this runtime");
            return;
        }
        it->second(runtime, request, responder);
        return;
    }
    // The name is copied before the request is moved into the dispatcher, so the not-found text
    // can still use it.
    const std::string name = request.name;
    const bool handled = dispatcher ? dispatcher(std::move(request), responder) : false;
    if (!handled) responder.reject(not_found_text(name));
}

}  // namespace qk::runtime
