// Serving the embedded front-end: key resolution with its fallbacks, decompression,
// content types and the page's content security policy.

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <sstream>

#include "runtime/assets.hpp"

namespace qk::runtime {
namespace {

// Returns -1 for any character that is not a hex digit, which percent_decode uses to keep the
// escape unchanged.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are, so a stray "%" cannot make a path unservable.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the '%'. So "a%2Fb" becomes "a/b", while "100%" and
        // "%zz" stay as they are.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Looks up the exact key only, returning a pointer into the table or nullptr when the key is
// absent.
const Bytes* find_asset(const AssetTable& table, std::string_view key) {
    auto it = table.entries.find(key);
    return it == table.entries.end() ? nullptr : &it->second;
}

// Decodes in 64 KiB steps and loops only while the decoder reports it needs more output room.
// Every other end state counts as corrupt, including input that ends too early. The decoder is
// destroyed before the result is checked, so it is freed on both paths.
Result<std::string> decompress_asset(Bytes compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return fail("out of memory while decompressing an asset");
    std::string out;
    size_t avail_in = compressed.size();
    const uint8_t* next_in = compressed.data();
    std::array<uint8_t, 65536> buf{};
    BrotliDecoderResult r;
    do {
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("corrupt compressed asset");
    return out;
}

// The extension is taken after the last dot of the last path segment and lowercased. For example,
// "/x/Font.WOFF2" gives font/woff2, while "/a.b/file" has no extension and gives
// application/octet-stream.
std::string content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},        {".txt", "text/plain"},      {".webp", "image/webp"},
    };
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (auto [e, t] : types)
            if (ext == e) return std::string(t);
    }
    return "application/octet-stream";
}

// The hashes are all the script files' hashes plus the page's inline-script hashes. Directives are
// split on ';', trimmed, and emptied ones dropped. With no hashes, the result is just the
// normalized policy. For example, "default-src 'self'; script-src 'self'" with one hash H becomes
// "default-src 'self'; script-src 'self' H".
std::string csp_with_script_hashes(std::string_view csp, const AssetTable& table, std::string_view page_key) {
    std::vector<std::string> hashes = table.script_hashes;
    if (auto it = table.inline_script_hashes.find(page_key); it != table.inline_script_hashes.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());

    // Directives in their given order; the script rule is extended in place, or added
    // last with 'self' so the page's own script files still load.
    std::vector<std::string> directives;
    std::stringstream in{std::string(csp)};
    std::string part;
    while (std::getline(in, part, ';')) {
        auto d = trim(part);
        if (!d.empty()) directives.push_back(d);
    }
    if (hashes.empty()) {
        std::string out;
        for (size_t i = 0; i < directives.size(); ++i) out += (i ? "; " : "") + directives[i];
        return out;
    }
    bool found = false;
    for (auto& d : directives) {
        // The directive counts only as "script-src" alone or followed by a space, so
        // "script-src-elem" is left unchanged. Every matching directive receives the hashes.
        if (d == "script-src" || d.rfind("script-src ", 0) == 0) {
            for (auto& h : hashes) d += " " + h;
            found = true;
        }
    }
    if (!found) {
        std::string d = "script-src 'self'";
        for (auto& h : hashes) d += " " + h;
        directives.push_back(d);
    }
    std::string out;
    for (size_t i = 0; i < directives.size(); ++i) out += (i ? "; " : "") + directives[i];
    return out;
}

// Strips one trailing slash, percent-decodes, and maps empty to index.html. It then strips one
// leading slash and prefixes "/". For example, "/about/" tries "/about", then "/about.html", then
// "/about/index.html", and finally "/index.html". It fails only when even "/index.html" is absent.
Result<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (path.empty()) path = "index.html";
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (find_asset(table, candidate)) return candidate;
    return fail("asset not found: " + std::string(request_path));
}

Result<AssetResponse> serve_asset(const AppConfiguration& config, std::string_view request_path) {
    auto key = resolve_asset_key(config.assets, request_path);
    if (!key) return fail(key.error());
    // The dereference relies on resolve_asset_key returning only keys that find_asset has found.
    auto body = decompress_asset(*find_asset(config.assets, *key));
    if (!body) return fail(body.error().text + ": " + *key);
    AssetResponse r;
    r.key = *key;
    r.content_type = content_type_for(*key);
    // Only HTML responses carry the policy header, with the page's own inline hashes added.
    if (ends_with(*key, ".html"))
        r.headers.emplace_back("Content-Security-Policy", csp_with_script_hashes(config.csp, config.assets, *key));
    r.body = std::move(*body);
    return r;
}

}  // namespace qk::runtime
