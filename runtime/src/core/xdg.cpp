#include "runtime/xdg.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qk::runtime {
namespace fs = std::filesystem;
namespace {

Result<fs::path> xdg_base(const char* var, const char* fallback_under_home) {
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute())
        return fail(std::string("cannot determine the per-user folder: neither ") + var + " nor HOME is set");
    return fs::path(home) / fallback_under_home;
}

// Desktop-entry Exec quoting: every argument in double quotes, with ", `, $ and \ escaped.
// The Exec value is read as a string first (\\ becomes \) and only then split into quoted
// arguments, so each backslash of the quoting is written twice; a reader such as GLib
// otherwise rejects the whole entry and the program is silently not started at login.
std::string quote_exec_arg(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    std::string escaped;
    for (char c : out) {
        escaped += c;
        if (c == '\\') escaped += '\\';
        // A literal percent sign is a field code in Exec; doubling it keeps it literal.
        if (c == '%') escaped += '%';
    }
    return escaped;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

Result<fs::path> xdg_config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

fs::path autostart_entry_path(const fs::path& config_home, std::string_view identifier) {
    return config_home / "autostart" / (std::string(identifier) + ".desktop");
}

Status write_autostart_entry(const fs::path& entry, std::string_view name, const fs::path& exec,
                             const std::vector<std::string>& args) {
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return fail("could not create " + entry.parent_path().string() + ": " + ec.message());
    std::string line = "Exec=" + quote_exec_arg(exec.string());
    for (auto& a : args) line += " " + quote_exec_arg(a);
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Version=1.0\n"
         << "Name=" << name << "\n"
         << line << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Written aside and renamed, so a crash never leaves a half entry behind.
    fs::path tmp = entry;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("could not write " + tmp.string());
        out << text.str();
        out.flush();
        if (!out) return fail("could not write " + tmp.string());
    }
    fs::rename(tmp, entry, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail("could not write " + entry.string());
    }
    return Status::success();
}

Status remove_autostart_entry(const fs::path& entry) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return fail("could not remove " + entry.string() + ": " + ec.message());
    return Status::success();
}

Result<bool> autostart_entry_enabled(const fs::path& entry) {
    std::error_code ec;
    if (!fs::exists(entry, ec)) {
        if (ec) return fail("could not read " + entry.string() + ": " + ec.message());
        return false;
    }
    std::ifstream in(entry);
    if (!in) return fail("could not read " + entry.string());
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty() && line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

Result<fs::path> current_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot determine the program's own file: " + ec.message());
    return p;
}

}  // namespace qk::runtime
