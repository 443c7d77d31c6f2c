/*
 * Checks a download against a minisign signature with libsodium's Ed25519. The key and signature
 * arrive as base64 of the whole minisign file; decoding unwraps that, splits it into lines and
 * base64-decodes the fixed-size binary lines into fields. verify then needs the key ids to match,
 * the file signature to hold over the data (or its BLAKE2b-512 digest), and the global signature
 * to hold over signature and trusted comment. verify_minisign runs these steps in order, and
 * ensure_sodium initialises libsodium once before any check.
 */
#include "updates/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace qk::updater {
namespace {

void ensure_sodium() {
    // Safe to call from several threads; fails only when the system has no randomness
    // source, which verification does not need but the library insists on.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("fatal: libsodium could not be initialised\n", stderr);
        std::abort();
    }
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
    // This leaves room for the decoded bytes with slack: the 56 characters of a key line give a
    // 45-byte buffer for its 42 bytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored and `end` must reach the text's end, so embedded whitespace or a
    // trailing non-base64 character makes the text fail.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lines ended by "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Text ending in "\n" gives no empty last line, while a blank line inside is kept, so the
    // fixed line positions the parsers use stay in place.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number, without leading zeros.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes go from last to first: an id starting 0x2A, 0x01 and then six zero bytes prints
    // "000000000000012A", which is cut to "12A". The cut stops one short of the end, so at least
    // one digit always remains.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(hex[*it >> 4]);
        out.push_back(hex[*it & 15]);
    }
    out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
    return out;
}

runtime::Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    // The first line must be an untrusted comment and the second must decode to 42 bytes: "Ed",
    // the 8-byte key id at offset 2 and the 32-byte key at offset 10. Any further lines are
    // ignored.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return runtime::fail("the update public key is not a minisign public-key file");
    auto bytes = base64_bytes(trim(lines[1]));
    if (!bytes || bytes->size() != 2 + 8 + 32) return runtime::fail("the update public key's key line is malformed");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return runtime::fail("the update public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

runtime::Result<MinisignSignature> parse_signature_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return runtime::fail("the update signature is not a minisign signature file");
    auto first = base64_bytes(trim(lines[1]));
    if (!first || first->size() != 2 + 8 + 64) return runtime::fail("the update signature's signature line is malformed");
    auto global = base64_bytes(trim(lines[3]));
    if (!global || global->size() != 64) return runtime::fail("the update signature's global signature is malformed");
    MinisignSignature sig;
    // The signature line is 74 bytes: the algorithm in its first two, the key id at offset 2 and
    // the 64-byte signature at offset 10.
    const char algorithm[2] = {static_cast<char>((*first)[0]), static_cast<char>((*first)[1])};
    if (algorithm[0] == 'E' && algorithm[1] == 'd') sig.prehashed = false;
    else if (algorithm[0] == 'E' && algorithm[1] == 'D') sig.prehashed = true;
    else return runtime::fail("the update signature uses an unsupported algorithm");
    std::copy_n(first->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(first->begin() + 10, 64, sig.signature.begin());
    // The comment is kept exactly as written after the prefix (only a trailing "\r" was dropped),
    // because the global signature covers these bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

runtime::Result<MinisignPublicKey> decode_public_key(std::string_view base64) {
    auto text = base64_bytes(trim(base64));
    if (!text) return runtime::fail("the update public key is not valid base64");
    // The outer base64 holds the whole file text, which is then read line by line like the file
    // itself.
    return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

runtime::Result<MinisignSignature> decode_signature(std::string_view base64) {
    auto text = base64_bytes(trim(base64));
    if (!text) return runtime::fail("the update signature is not valid base64");
    return parse_signature_file(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

runtime::Status verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
    ensure_sodium();
    // The ids are compared first, so a signature from another key reports both ids instead of a
    // bare mismatch.
    if (sig.key_id != key.key_id)
        return runtime::fail("the update was signed with another key (key id " + key_id_text(sig.key_id) +
                             ", expected " + key_id_text(key.key_id) + ")");
    int checked;
    if (sig.prehashed) {
        // crypto_generichash_BYTES_MAX is 64, giving the unkeyed BLAKE2b-512 digest of the file
        // that an "ED" signature covers.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (checked != 0) return runtime::fail("the update's signature does not match the downloaded file");

    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // neither can be altered or swapped without failing here.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return runtime::fail("the update signature's trusted comment is not signed by the update key");
    return {};
}

runtime::Status verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                std::span<const std::uint8_t> data) {
    // The key is decoded before the signature, and the first failure is returned unchanged.
    auto key = decode_public_key(public_key_base64);
    if (!key) return key.status();
    auto sig = decode_signature(signature_base64);
    if (!sig) return sig.status();
    return verify(*key, *sig, data);
}

}  // namespace qk::updater
