/*
 * Saves a downloaded installer into a private temporary folder and starts it in place of this
 * process. save_installer creates a 0700 folder with mkdtemp and writes an executable file inside
 * it. It returns a SavedInstaller that owns the folder and removes it when destroyed or assigned
 * over. installer_parameters builds the command line, quoting any forwarded process arguments.
 * start_installer_and_exit calls an override installed through InstallerStartOverride if there is
 * one. Otherwise it spawns the program and ends the process with _Exit, so a successful start
 * leaves the folder in place.
 */
#include "updates/updater/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace qk::updater {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops because write may store only part of the bytes. Writes interrupted by a signal (EINTR) are
// retried, and any other error ends the loop.
runtime::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(errno_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The two flags record which objects were initialised, so the destructor destroys only those.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false, attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::string quote_installer_arg(std::string_view arg) {
    const bool wrap = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
    std::string out;
    if (wrap) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // n backslashes before a quote become 2n+1: each one is doubled, plus one to escape
            // the quote itself.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    if (wrap) {
        out.append(backslashes * 2, '\\');
        out.push_back('"');
    } else {
        out.append(backslashes, '\\');
    }
    return out;
}

// The order is fixed: /P only for install_mode "passive", then /UPDATE, then /R, /ARGS and the
// quoted arguments when pass_process_args is set.
std::vector<std::string> installer_parameters(const InstallerOptions& options) {
    std::vector<std::string> params;
    if (options.install_mode == "passive") params.emplace_back("/P");
    params.emplace_back("/UPDATE");
    if (options.pass_process_args) {
        params.emplace_back("/R");
        params.emplace_back("/ARGS");
        for (const auto& arg : options.process_args) params.push_back(quote_installer_arg(arg));
    }
    return params;
}

SavedInstaller::SavedInstaller(std::filesystem::path folder, std::filesystem::path program,
                               std::vector<std::string> parameters)
    : folder_(std::move(folder)), program_(std::move(program)), parameters_(std::move(parameters)) {}

// The exchange leaves the source's folder empty, so only the new owner removes the folder.
SavedInstaller::SavedInstaller(SavedInstaller&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      program_(std::move(other.program_)),
      parameters_(std::move(other.parameters_)) {}

SavedInstaller& SavedInstaller::operator=(SavedInstaller&& other) noexcept {
    if (this != &other) {
        // The folder this object already owns is removed before it takes over the other's.
        remove();
        folder_ = std::exchange(other.folder_, {});
        program_ = std::move(other.program_);
        parameters_ = std::move(other.parameters_);
    }
    return *this;
}

SavedInstaller::~SavedInstaller() { remove(); }

// Errors are ignored to keep this noexcept. Clearing folder_ makes a second call do nothing.
void SavedInstaller::remove() noexcept {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
}

runtime::Result<SavedInstaller> save_installer(std::span<const std::uint8_t> installer, std::string_view file_name,
                                               std::vector<std::string> parameters) {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) return runtime::fail("no temporary folder for the installer: " + error.message());

    // mkdtemp makes a new folder with mode 0700 and fails rather than reuse one.
    std::string pattern = (temp / "quellkey-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return runtime::fail("could not make a folder for the installer: " + errno_text(errno));
    const std::filesystem::path folder = pattern;
    // Owns the folder from here on: any failure below removes it again.
    SavedInstaller saved(folder, folder / std::filesystem::path(std::string(file_name)), std::move(parameters));

    // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a symlink.
    // O_CLOEXEC keeps the descriptor out of any spawned program.
    Fd out{::open(saved.program().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (out.fd < 0) return runtime::fail("could not save the installer: " + errno_text(errno));
    if (auto written = write_all(out.fd, installer); !written)
        return runtime::fail("could not save the installer: " + written.error().text);
    // The umask may have narrowed the mode given to open.
    if (::fchmod(out.fd, 0700) != 0) return runtime::fail("could not make the installer executable: " + errno_text(errno));
    // close can report a write error that write itself did not. Setting fd to -1 stops Fd's
    // destructor from closing it a second time.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) return runtime::fail("could not save the installer: " + errno_text(errno));
    // The folder moves out with the result. Every earlier return destroys `saved`, which removes
    // the folder.
    return saved;
}

namespace {

std::mutex start_mutex;
// Read and replaced only under start_mutex. The caller copies the shared_ptr under the lock and
// calls it after releasing the lock, so the override it holds stays alive even if it is replaced
// meanwhile.
std::shared_ptr<const InstallerStart> start_override;

runtime::Status spawn_installer_and_exit(const SavedInstaller& installer) {
    const std::string program = installer.program().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& p : installer.parameters()) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);

    // The installer gets standard input, output and error and nothing else of ours, and
    // no signal blocked or ignored by this program's threads.
    SpawnSetup setup;
    const char* unprepared = "could not prepare to start the installer";
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return runtime::fail(unprepared);
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attributes) != 0) return runtime::fail(unprepared);
    setup.attributes_ready = true;
    // Every descriptor from 3 upward is closed in the child.
    if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return runtime::fail(unprepared);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handling for every signal, both applied through the flags set
    // below.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (started != 0) return runtime::fail("could not start the installer: " + errno_text(started));

    // The installer replaces this program: end at once, without running anything else
    // (nor removing the installer's folder).
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers, so the installer's folder is not removed. The
    // preceding fflush writes out the stdio buffers, which _Exit would drop.
    std::_Exit(0);
}

}  // namespace

runtime::Status start_installer_and_exit(const SavedInstaller& installer) {
    std::shared_ptr<const InstallerStart> start;
    {
        std::lock_guard lock(start_mutex);
        start = start_override;
    }
    if (start) return (*start)(installer);
    return spawn_installer_and_exit(installer);
}

InstallerStartOverride::InstallerStartOverride(InstallerStart start) {
    auto installed = std::make_shared<const InstallerStart>(std::move(start));
    std::lock_guard lock(start_mutex);
    // The override that was active is kept and restored by the destructor, so nested overrides
    // unwind in reverse order.
    previous_ = std::exchange(start_override, std::move(installed));
}

InstallerStartOverride::~InstallerStartOverride() {
    std::lock_guard lock(start_mutex);
    start_override = std::move(previous_);
}

}  // namespace qk::updater
