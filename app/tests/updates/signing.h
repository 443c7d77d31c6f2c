#pragma once
// Keys and signatures for the update tests, made with the minisign tool at test time;
// the secret keys live only in a temporary folder of the test process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qk::app::testing {

// A folder of its own under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string setting;  // base64 of the public-key file: the configured form
};

// Two different key pairs, made once per test process.
const KeyPair& update_key();
const KeyPair& other_key();

// The base64 of the minisign signature file for `bytes`: a manifest's "signature".
// `legacy` signs the bytes themselves ("Ed") instead of their BLAKE2b-512 hash ("ED").
std::string sign(const KeyPair& key, std::string_view bytes, bool legacy = false);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a program directly (no shell) with standard input and output on /dev/null and
// standard error into `errors` (or /dev/null); its exit status, or -1 when it could not
// run or was killed.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& errors = "/dev/null");

}  // namespace qk::app::testing
