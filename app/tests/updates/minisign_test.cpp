// Verification of installers against the configured key, with keys and signatures made
// by the minisign tool: both signature forms pass, and every kind of mismatch or damage
// is refused with a text that says what is wrong.

#include <gtest/gtest.h>

#include <functional>

#include "updates/signing.h"
#include "updates/updater/minisign.h"

namespace qk::updater {
namespace {

using app::testing::base64;
using app::testing::other_key;
using app::testing::sign;
using app::testing::unbase64;
using app::testing::update_key;

using namespace std::string_literals;

// The `s` suffix keeps the bytes after the embedded \x00; a plain char pointer would stop there.
const std::string kInstaller = "MZ\x90\x00 pretend installer \x01\x02\x03 with some bytes"s;

// A view with no copy, valid only while `s` lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signature file's lines, changed by `edit`, back in the manifest's form.
std::string edited(const std::string& signature, const std::function<void(std::vector<std::string>&)>& edit) {
    std::string text = unbase64(signature);
    std::vector<std::string> lines;
    // Splits on '\n' with no empty piece after a final newline: "a\nb\n" gives "a" and "b", and a
    // last line without one is kept whole.
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    edit(lines);
    std::string out;
    // Each line gets its '\n' back, so the rebuilt file always ends with a newline.
    for (const auto& l : lines) out += l + "\n";
    return base64(out);
}

// The signature line's bytes, changed by `edit`.
std::string with_signature_bytes(const std::string& signature, const std::function<void(std::string&)>& edit) {
    return edited(signature, [&](std::vector<std::string>& lines) {
        // Index 1, the second line, is the base64 signature line; `edit` works on its decoded
        // bytes, which are then re-encoded.
        std::string bin = unbase64(lines.at(1));
        edit(bin);
        lines.at(1) = base64(bin);
    });
}

std::string algorithm_of(const std::string& signature) {
    std::string algorithm;
    // `edited` serves only to split the lines, and its rebuilt file is discarded; the first two
    // decoded bytes are the algorithm tag.
    edited(signature, [&](std::vector<std::string>& lines) { algorithm = unbase64(lines.at(1)).substr(0, 2); });
    return algorithm;
}

TEST(Minisign, BothSignatureFormsVerify) {
    for (bool legacy : {false, true}) {
        const std::string signature = sign(update_key(), kInstaller, legacy);
        // The tag check proves `sign` made each form before verification is tried.
        EXPECT_EQ(algorithm_of(signature), legacy ? "Ed" : "ED");
        auto verified = verify_minisign(update_key().setting, signature, bytes_of(kInstaller));
        EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    }
}

TEST(Minisign, CrLfLineEndsAreRead) {
    const std::string signature = edited(sign(update_key(), kInstaller), [](std::vector<std::string>& lines) {
        // Every line, the last one included, ends in a carriage return, so the verifier must strip
        // it before decoding.
        for (auto& l : lines) l += "\r";
    });
    EXPECT_TRUE(verify_minisign(update_key().setting, signature, bytes_of(kInstaller)).ok());
}

// Signature and installer are functions, so the minisign runs behind `sign` happen in the test
// body, not while the cases are registered.
struct Damage {
    const char* name;
    std::function<std::string()> signature;   // the manifest's signature
    std::function<std::string()> installer;   // the downloaded bytes
    const char* error;                        // part of the refusal
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class MinisignRefuses : public ::testing::TestWithParam<Damage> {};

TEST_P(MinisignRefuses, WithAClearText) {
    const Damage& d = GetParam();
    auto verified = verify_minisign(update_key().setting, d.signature(), bytes_of(d.installer()));
    ASSERT_FALSE(verified.ok());
    // Only part of the refusal text must appear, so the wording around it can change.
    EXPECT_NE(verified.error().text.find(d.error), std::string::npos) << verified.error();
}

// The prehashed signature that the damage cases change.
std::string good() { return sign(update_key(), kInstaller); }
std::string installer() { return kInstaller; }

// Setting the tag's second byte to 'd' claims the legacy form on a prehashed signature, so the raw
// bytes fail against it. Byte 20 lies past the two-byte tag and the eight-byte key id. The trusted
// comment sits at index 2, and resize(3) drops the global signature. Test names come from `name`,
// so each one must be unique.
INSTANTIATE_TEST_SUITE_P(
    Signatures, MinisignRefuses,
    ::testing::Values(
        Damage{"AnotherKey", [] { return sign(other_key(), kInstaller); }, installer, "signed with another key"},
        Damage{"TamperedByte", good, [] { std::string s = kInstaller; s[7] ^= 0x20; return s; }, "does not match"},
        Damage{"TruncatedFile", good, [] { return kInstaller.substr(0, kInstaller.size() - 1); }, "does not match"},
        Damage{"EmptyFile", good, [] { return std::string(); }, "does not match"},
        Damage{"LegacyClaimOnAPrehashedSignature",
               [] { return with_signature_bytes(good(), [](std::string& b) { b[1] = 'd'; }); }, installer, "does not match"},
        Damage{"UnknownAlgorithm",
               [] { return with_signature_bytes(good(), [](std::string& b) { b[0] = 'X'; b[1] = 'y'; }); }, installer,
               "unsupported algorithm"},
        Damage{"SignatureByteFlipped",
               [] { return with_signature_bytes(good(), [](std::string& b) { b[20] ^= 1; }); }, installer, "does not match"},
        Damage{"TrustedCommentChanged",
               [] { return edited(good(), [](std::vector<std::string>& l) { l.at(2) += " (edited)"; }); }, installer,
               "trusted comment"},
        Damage{"GlobalSignatureMissing",
               [] { return edited(good(), [](std::vector<std::string>& l) { l.resize(3); }); }, installer,
               "not a minisign signature file"},
        Damage{"SignatureLineShort",
               [] { return with_signature_bytes(good(), [](std::string& b) { b.pop_back(); }); }, installer,
               "signature line is malformed"},
        Damage{"NotBase64", [] { return std::string("not base64!"); }, installer, "not valid base64"},
        Damage{"NotASignatureFile", [] { return base64("hello\n"); }, installer, "not a minisign signature file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Minisign, KeySettingMustBeAnEd25519PublicKeyFile) {
    const std::string signature = sign(update_key(), kInstaller);
    // `first` is the comment line with its newline, and `key_line` is the base64 key line after
    // it.
    const std::string file = unbase64(update_key().setting);
    const std::string first = file.substr(0, file.find('\n') + 1);
    const std::string key_line = file.substr(first.size(), file.find('\n', first.size()) - first.size());
    std::string other_algorithm = unbase64(key_line);
    // Only the algorithm tag changes, so the algorithm check alone can refuse it.
    other_algorithm[1] = 'D';
    struct KeyCase {
        std::string setting;
        const char* error;
    };
    // Layers from outside in: bad base64, no comment line, a key line cut to 40 characters, and a
    // well-formed key with another algorithm.
    for (const KeyCase& k : {KeyCase{"%%%", "not valid base64"},
                             KeyCase{base64(key_line + "\n"), "not a minisign public-key file"},
                             KeyCase{base64(first + key_line.substr(0, 40) + "\n"), "key line is malformed"},
                             KeyCase{base64(first + base64(other_algorithm) + "\n"), "not an Ed25519 minisign key"}}) {
        auto verified = verify_minisign(k.setting, signature, bytes_of(kInstaller));
        ASSERT_FALSE(verified.ok()) << k.setting;
        EXPECT_NE(verified.error().text.find(k.error), std::string::npos) << verified.error();
    }
}

TEST(Minisign, KeyIdReadsAsMinisignPrintsIt) {
    for (const auto* pair : {&update_key(), &other_key()}) {
        auto key = decode_public_key(pair->setting);
        ASSERT_TRUE(key.ok()) << key.error();
        const std::string file = unbase64(pair->setting);
        // "untrusted comment: minisign public key 1F829624BBBEF2FF"
        EXPECT_EQ(file.substr(0, file.find('\n')), "untrusted comment: minisign public key " + key_id_text(key->key_id));
    }
    // The id reads as a little-endian number in upper-case hex without leading zeros: the bytes
    // reversed give 04060D7681DA7A04, and the leading 0 is dropped.
    EXPECT_EQ(key_id_text({0x04, 0x7a, 0xda, 0x81, 0x76, 0x0d, 0x06, 0x04}), "4060D7681DA7A04");
    // No bytes give zero, printed as "0" rather than an empty text.
    EXPECT_EQ(key_id_text({}), "0");
}

}  // namespace
}  // namespace qk::updater
