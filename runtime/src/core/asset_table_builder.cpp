// Making an asset table from plain files: Brotli compression and the script hashes.
// The build-time generator and the tests' fixture tables share this code, so what a
// test serves is built exactly like the embedded front-end.

#include <brotli/encode.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/assets.hpp"

namespace qk::runtime {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> inline_script_bodies(std::string_view html);
std::vector<std::uint8_t> brotli_compress(std::string_view bytes, std::string_view path);

}  // namespace

// Builds a CSP source expression: the SHA-256 of the exact bytes, in standard base64, wrapped as
// 'sha256-…'. sodium_init may be called repeatedly and returns a negative value only on failure,
// which aborts here.
std::string script_hash(std::string_view bytes) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium could not be initialised\n");
        std::abort();
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The libsodium size macro includes room for the terminating NUL that sodium_bin2base64
    // writes.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

namespace {

// Searches a lowercased copy for tags but copies the bodies from the original HTML. Lowercasing
// keeps every offset the same. A tag with a src attribute preceded by a space, tab or newline
// counts as external and is skipped. For example, "<script>a()</script><script src=x.js></script>"
// yields only "a()".
std::vector<std::string> inline_script_bodies(std::string_view html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        // An unterminated tag or a missing "</script" ends the scan, so everything after it is
        // ignored.
        if (tag_end == std::string::npos) break;
        std::string_view tag(low.data() + pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
            tag.find("\nsrc=") == std::string_view::npos)
            out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        // The search resumes at the closing tag, so text inside a body cannot start a new match.
        pos = close;
    }
    return out;
}

std::vector<std::uint8_t> brotli_compress(std::string_view bytes, std::string_view path) {
    // Font mode is used for .woff and .woff2 files, and text mode for everything else.
    const BrotliEncoderMode mode = (ends_with(path, ".woff2") || ends_with(path, ".woff"))
                                       ? BROTLI_MODE_FONT
                                       : BROTLI_MODE_TEXT;
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    // BrotliEncoderMaxCompressedSize returns 0 when it cannot bound the size, so a larger guess is
    // used instead.
    if (size == 0) size = bytes.size() + 1024;
    std::vector<std::uint8_t> out(size);
    // The size variable goes in as the buffer's capacity and comes back as the number of bytes
    // written, which is why the resize follows.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data())) {
        std::fprintf(stderr, "brotli compression failed for %.*s\n", static_cast<int>(path.size()), path.data());
        std::abort();
    }
    out.resize(size);
    return out;
}

}  // namespace

// Each entry is a Bytes view into a buffer owned by storage, and t.storage keeps those buffers
// alive as long as the table. Hashes are taken over the uncompressed bytes. If a path repeats, its
// entry points at the later buffer, while both script hashes are kept.
AssetTable make_asset_table(const std::vector<std::pair<std::string, std::string>>& files) {
    auto storage = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    storage->reserve(files.size());
    AssetTable t;
    for (const auto& [path, bytes] : files) {
        storage->push_back(brotli_compress(bytes, path));
        t.entries[path] = Bytes(storage->back().data(), storage->back().size());
        if (ends_with(path, ".js") || ends_with(path, ".mjs")) t.script_hashes.push_back(script_hash(bytes));
        if (ends_with(path, ".html")) {
            // Every .html path gets a list, even one with no inline scripts, so a page without
            // them still has an entry.
            auto& list = t.inline_script_hashes[path];
            for (auto& body : inline_script_bodies(bytes)) list.push_back(script_hash(body));
        }
    }
    t.storage = storage;
    return t;
}

}  // namespace qk::runtime
