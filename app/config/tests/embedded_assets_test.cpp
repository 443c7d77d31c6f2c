// The table compiled from the front-end build is whole: every entry decompresses, every
// script has its hash, every page has its inline-script list. With no front-end built
// yet the table is empty and serving answers "asset not found".

#include <gtest/gtest.h>

#include "config/embedded_assets.hpp"
#include "runtime/assets.hpp"

namespace qk::config {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(EmbeddedAssets, TableIsConsistent) {
    auto t = embedded_asset_table();
    size_t pages = 0;
    std::vector<std::string> hashes;
    for (const auto& [key, bytes] : t.entries) {
        ASSERT_EQ(key.front(), '/') << key;
        auto body = runtime::decompress_asset(bytes);
        ASSERT_TRUE(body.ok()) << key;
        if (ends_with(key, ".js")) {
            hashes.push_back(runtime::script_hash(*body));
        }
        if (ends_with(key, ".html")) {
            ++pages;
            EXPECT_TRUE(t.inline_script_hashes.count(key)) << key;
        }
    }
    EXPECT_EQ(t.script_hashes, hashes);
    EXPECT_EQ(t.inline_script_hashes.size(), pages);
    if (t.entries.empty()) {
        runtime::AppConfiguration c;
        c.assets = t;
        EXPECT_FALSE(runtime::serve_asset(c, "/").ok());
    } else {
        for (const char* page : {"/index.html", "/overlay.html", "/island.html", "/welcome.html"})
            EXPECT_TRUE(t.entries.count(page)) << page;
    }
}

}  // namespace
}  // namespace qk::config
