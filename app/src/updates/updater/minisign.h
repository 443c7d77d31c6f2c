#pragma once
// Signatures in the minisign formats, checked with libsodium: the public-key file (an
// untrusted comment and the key line "Ed" + key id + Ed25519 key) and the signature
// file (untrusted comment, signature line, trusted comment, global signature). Both
// the plain ("Ed") and the BLAKE2b-512 pre-hashed ("ED") signatures are accepted.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace qk::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file / signature file.
runtime::Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
runtime::Result<MinisignSignature> parse_signature_file(std::string_view text);

// The same, from the base64 of the file's text: the form of the configured key and of a
// manifest's "signature".
runtime::Result<MinisignPublicKey> decode_public_key(std::string_view base64);
runtime::Result<MinisignSignature> decode_signature(std::string_view base64);

// The key id as minisign prints it: upper-case hex digits without leading zeros.
std::string key_id_text(const KeyId& id);

// Succeeds only when the signature was made by `key` over exactly `data` and its trusted
// comment carries the key's global signature.
runtime::Status verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const std::uint8_t> data);

// decode_public_key, decode_signature and verify in one, as an install uses them.
runtime::Status verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                std::span<const std::uint8_t> data);

}  // namespace qk::updater
