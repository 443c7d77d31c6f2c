// The minisign readers and the verifier. The input is a public-key file, a signature
// file and the signed bytes, separated by the first two NUL bytes; each file is read as
// given and as the base64 text the configuration and the manifest carry.
//
// The oracle: a key pair derived at start from a fixed seed has signed one file. The
// input's signature file and bytes are also checked against that key, and whatever
// verifies must be that file with its own signature and trusted comment, byte for byte:
// no change to the file, the signature or the trusted comment may pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "updates/updater/minisign.h"

namespace {

using qk::updater::MinisignPublicKey;
using qk::updater::MinisignSignature;

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string_view take_part(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return part;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file signed as minisign signs by default (the BLAKE2b-512 hash of the file), by a key
// derived from a fixed seed: the secret key exists only while the target runs.
struct Signed {
    std::string public_key_file;
    std::string signature_file;
    std::string file;
    MinisignPublicKey key;
    MinisignSignature signature;
};

Signed sign_original() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x51 + 7 * i);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    const std::uint8_t key_id[8] = {0x1e, 0x55, 0x0c, 0x4f, 0xa2, 0x90, 0x3d, 0x7b};

    Signed s;
    s.file = "#!/bin/sh\necho 'the Quellkey 1.2.0 installer'\n";
    const std::string trusted_comment = "timestamp:1793611800\tfile:Quellkey_1.2.0_x64-setup.exe\thashed";
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(s.file.data()), s.file.size(),
                       nullptr, 0);
    unsigned char signature[crypto_sign_BYTES], global[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key);
    std::string signed_comment(reinterpret_cast<const char*>(signature), sizeof signature);
    signed_comment += trusted_comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), secret_key);
    sodium_memzero(secret_key, sizeof secret_key);

    const std::string id(reinterpret_cast<const char*>(key_id), sizeof key_id);
    s.public_key_file = "untrusted comment: minisign public key\n" +
                        base64("Ed" + id + std::string(reinterpret_cast<const char*>(public_key), sizeof public_key)) +
                        "\n";
    s.signature_file = "untrusted comment: signature from minisign secret key\n" +
                       base64("ED" + id + std::string(reinterpret_cast<const char*>(signature), sizeof signature)) +
                       "\ntrusted comment: " + trusted_comment + "\n" +
                       base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    auto key = qk::updater::parse_public_key_file(s.public_key_file);
    auto parsed = qk::updater::parse_signature_file(s.signature_file);
    // The original must verify, or the oracle proves nothing.
    if (!key || !parsed || !qk::updater::verify(*key, *parsed, bytes_of(s.file))) std::abort();
    s.key = *key;
    s.signature = *parsed;
    return s;
}

const Signed& original() {
    static const Signed s = sign_original();
    return s;
}

void must(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

// `signature` and `file` verified against the oracle's key: they must be the original.
void must_be_original(const MinisignSignature& signature, std::string_view file) {
    const Signed& o = original();
    must(file == o.file, "a changed file verified");
    must(signature.signature == o.signature.signature && signature.prehashed == o.signature.prehashed &&
             signature.key_id == o.signature.key_id,
         "a changed signature verified");
    must(signature.trusted_comment == o.signature.trusted_comment, "a changed trusted comment verified");
    must(signature.global_signature == o.signature.global_signature, "a changed global signature verified");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    original();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk::updater;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view key_file = take_part(rest);
    const std::string_view signature_file = take_part(rest);
    const std::string_view message = rest;

    qk::base::ignore_result(decode_public_key(key_file), "only the reading is under test");
    qk::base::ignore_result(decode_signature(signature_file), "only the reading is under test");
    auto key = parse_public_key_file(key_file);
    auto signature = parse_signature_file(signature_file);
    if (key && signature) qk::base::ignore_result(verify(*key, *signature, bytes_of(message)), "only the reading is under test");
    qk::base::ignore_result(verify_minisign(base64(key_file), base64(signature_file), bytes_of(message)),
                            "only the reading is under test");

    const Signed& o = original();
    if (signature && verify(o.key, *signature, bytes_of(message))) must_be_original(*signature, message);
    if (verify_minisign(base64(o.public_key_file), base64(signature_file), bytes_of(message))) {
        auto decoded = decode_signature(base64(signature_file));
        must(decoded.ok(), "a signature that does not read verified");
        must_be_original(*decoded, message);
    }
    return 0;
}
