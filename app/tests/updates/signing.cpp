/*
 * Makes minisign key pairs once per test process by running the minisign program, and signs bytes
 * by writing them into a per-call temporary folder and running minisign there. The secret keys
 * stay in one process-wide TempDir that is removed at exit. Signatures and public keys come back
 * as base64 of the files, in the form a manifest or the configuration carries. The base64 helpers
 * use libsodium's original variant both ways, so what `base64` writes, `unbase64` reads.
 */
#include "updates/signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

// The child gets this process's environment, so PATH lookup and TMPDIR reach minisign unchanged.
extern char** environ;

namespace qk::app::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qk-updates-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why `pattern` must be a writable buffer; on
    // failure it throws, so no TempDir exists without a folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& errors) {
    std::vector<char*> args;
    // posix_spawn takes non-const pointers but does not write through them; the strings in `argv`
    // outlive the call, and the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null means the child never waits on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The actions are freed before the start is checked, so neither path leaks them.
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    // A wait cut short by a signal is retried; any other failure counts as not run.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An unopened file yields an empty text rather than an error.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts libsodium's closing NUL, which is dropped here.
    out.resize(out.size() - 1);
    return out;
}

std::string unbase64(std::string_view text) {
    // Decoded data is never longer than its text, so text.size() bytes are enough; any text
    // libsodium refuses throws.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    out.resize(length);
    return out;
}

namespace {

TempDir& key_folder() {
    // Created on first use and removed at exit, with the secret keys in it.
    static TempDir folder;
    return folder;
}

KeyPair make_key(const std::string& name) {
    KeyPair key{key_folder() / (name + ".pub"), key_folder() / (name + ".key"), {}};
    // -W makes the key without a password, so no prompt can stop the run.
    if (run_program({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0)
        throw std::runtime_error("minisign -G failed (is minisign installed?)");
    key.setting = base64(read_file(key.public_file));
    return key;
}

}  // namespace

const KeyPair& update_key() {
    // Each key is made once, thread-safely, on first call.
    static const KeyPair key = make_key("update");
    return key;
}

const KeyPair& other_key() {
    static const KeyPair key = make_key("other");
    return key;
}

std::string sign(const KeyPair& key, std::string_view bytes, bool legacy) {
    // Removed on return, so only the returned base64 outlives the call.
    TempDir work;
    const auto file = work / "installer";
    const auto signature = work / "installer.minisig";
    write_file(file, bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", "Quellkey test installer"};
    // -l asks for the legacy form, which signs the bytes themselves.
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(signature));
}

}  // namespace qk::app::testing
