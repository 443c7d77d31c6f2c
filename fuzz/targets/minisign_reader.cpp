// The minisign readers and the verifier. The input is a public-key file, a signature
// file and the signed bytes, separated by the first two NUL bytes; each file is read as
// given and as the base64 text the configuration and the manifest carry.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "updates/updater/minisign.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qk::updater;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view key_file = take_part(rest);
    const std::string_view signature_file = take_part(rest);
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

    qk::base::ignore_result(decode_public_key(key_file), "only the reading is under test");
    qk::base::ignore_result(decode_signature(signature_file), "only the reading is under test");
    auto key = parse_public_key_file(key_file);
    auto signature = parse_signature_file(signature_file);
    if (key && signature) qk::base::ignore_result(verify(*key, *signature, message), "only the reading is under test");
    qk::base::ignore_result(verify_minisign(base64(key_file), base64(signature_file), message),
                            "only the reading is under test");
    return 0;
}
