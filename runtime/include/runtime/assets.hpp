#pragma once
// Serving the embedded front-end to the web views.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/config.hpp"

namespace qk::runtime {

// The runtime's own application origin: pages are served from it, never from the
// network or the disk. A page "index.html" is at "quellkey://localhost/index.html".
inline constexpr std::string_view kAppOrigin = "quellkey://localhost";
inline std::string page_url(std::string_view page) {
    std::string url(kAppOrigin);
    if (page.empty() || page.front() != '/') url += '/';
    url += page;
    return url;
}

// Exact-key lookup; nullptr when absent.
const Bytes* find_asset(const AssetTable& table, std::string_view key);

// Decompressed bytes of a table entry.
Result<std::string> decompress_asset(Bytes compressed);

// Content type by extension ("text/html", "text/javascript", "font/woff2", ...);
// "application/octet-stream" for anything unknown.
std::string content_type_for(std::string_view path);

// The policy with the table's script hashes (and the page's inline-script hashes)
// added to its script rule; a policy without one gets "script-src 'self' ...".
std::string csp_with_script_hashes(std::string_view csp, const AssetTable& table,
                                   std::string_view page_key);

struct AssetResponse {
    std::string key;            // the entry served, e.g. "/index.html"
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // CSP for pages
    std::string body;           // decompressed
};

// The table key a request path resolves to, with the fallbacks: one trailing "/"
// removed, percent escapes decoded, "index.html" for an empty path, a leading "/"
// dropped; then the path, path + ".html", path + "/index.html", and last "/index.html".
// Error when none of them is in the table.
Result<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path);

// Resolves, decompresses and labels one request. Pages (keys ending in ".html") carry the
// policy as a "Content-Security-Policy" header.
Result<AssetResponse> serve_asset(const AppConfiguration& config, std::string_view request_path);

// Builds a table at run time from uncompressed files (path, bytes): compresses each with
// Brotli and hashes every ".js" file. Used by tests for small fixture tables, and by the
// build-time generator.
AssetTable make_asset_table(const std::vector<std::pair<std::string, std::string>>& files);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

}  // namespace qk::runtime
