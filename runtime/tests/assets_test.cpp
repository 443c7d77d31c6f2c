/*
 * Tests how a request path becomes an asset key, what a served page or script carries, and how
 * assets are stored. Requests go through resolve_asset_key, with fallbacks to .html pages,
 * directory indexes and finally "/index.html". serve_asset adds a Content-Security-Policy to pages
 * whose script-src lists hashes from make_asset_table. Entries are kept compressed and read back
 * with decompress_asset.
 */
#include <gtest/gtest.h>

#include "runtime/assets.hpp"
#include "test_config.hpp"

namespace qk::runtime {
namespace {

// A missing leading slash is added and "" or "/" means "/index.html". An extensionless path tries
// ".html", and a trailing slash is dropped. Escapes are decoded, even an encoded '/'. Unknown
// paths and the malformed "/100%" fall back to "/index.html" instead of failing.
TEST(AssetServing, FallbacksResolveToTheRightEntry) {
    auto cfg = testing::test_config();
    struct Case {
        const char* request;
        const char* key;
    } cases[] = {
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/welcome", "/welcome.html"},
        {"welcome", "/welcome.html"},
        {"/welcome.html/", "/welcome.html"},
        {"/assets/main.js", "/assets/main.js"},
        {"/assets%2Fmain.js", "/assets/main.js"},
        {"/assets/ma%69n.js", "/assets/main.js"},
        {"/nowhere", "/index.html"},
        {"/assets/", "/index.html"},
        {"/100%", "/index.html"},
    };
    for (const auto& c : cases) {
        auto key = resolve_asset_key(cfg.assets, c.request);
        ASSERT_TRUE(key.ok()) << c.request;
        EXPECT_EQ(*key, c.key) << c.request;
    }
}

// With both "/docs/index.html" and "/docs.txt" present, "/docs" and "/docs/" both take the
// directory index, not the root page and not the ".txt" file.
TEST(AssetServing, DirectoryIndexIsTriedBeforeTheDefaultPage) {
    auto table = make_asset_table({{"/index.html", "root"}, {"/docs/index.html", "docs"}, {"/docs.txt", "t"}});
    EXPECT_EQ(*resolve_asset_key(table, "/docs"), "/docs/index.html");
    EXPECT_EQ(*resolve_asset_key(table, "/docs/"), "/docs/index.html");
}

// With no entries even the root fallback has nothing to return, so the result is an error rather
// than an empty body.
TEST(AssetServing, EmptyTableServesNothing) {
    AssetTable empty;
    auto r = resolve_asset_key(empty, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("asset not found"), std::string::npos);
}

TEST(AssetServing, PagesCarryThePolicyWithScriptHashes) {
    auto cfg = testing::test_config();
    auto page = serve_asset(cfg, "/");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->body.find("<title>panel</title>"), std::string::npos);
    ASSERT_EQ(page->headers.size(), 1u);
    EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
    const std::string expected =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
        "script-src 'self' " + script_hash("console.log('main');");
    EXPECT_EQ(page->headers[0].second, expected);

    auto script = serve_asset(cfg, "/assets/main.js");
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_EQ(script->body, "console.log('main');");
    EXPECT_TRUE(script->headers.empty());
}

// The expected value keeps the quotes and the "sha256-" prefix, so it can go straight into a
// script-src list.
TEST(AssetServing, ScriptHashIsSha256InBase64) {
    // The well-known digest of no bytes at all.
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// An existing script-src gets the table-wide hashes and then the page's inline hashes, in that
// order, before its ';'. Other directives keep their place. A policy without script-src comes back
// unchanged.
TEST(AssetServing, ExistingScriptRuleIsExtendedInPlace) {
    AssetTable t;
    t.script_hashes = {"'sha256-A'", "'sha256-B'"};
    t.inline_script_hashes["/index.html"] = {"'sha256-C'"};
    EXPECT_EQ(csp_with_script_hashes("default-src 'self'; script-src 'self' ; img-src data:", t, "/index.html"),
              "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'; img-src data:");
    EXPECT_EQ(csp_with_script_hashes("default-src 'self'", AssetTable{}, "/index.html"), "default-src 'self'");
}

// Only the body of the inline script is hashed; the tag with src adds nothing. The table-wide list
// stays empty here.
TEST(AssetServing, InlineScriptsOfPagesAreHashed) {
    auto t = make_asset_table({{"/a.html", "<script>var a=1;</script><script src=\"/x.js\"></script>"}});
    ASSERT_EQ(t.inline_script_hashes["/a.html"].size(), 1u);
    EXPECT_EQ(t.inline_script_hashes["/a.html"][0], script_hash("var a=1;"));
    EXPECT_TRUE(t.script_hashes.empty());
}

// The extension decides the type without regard to case (".SVG"). A path with no extension, or
// with a dot only in a directory name, falls back to octet-stream.
TEST(AssetServing, ContentTypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {{"/index.html", "text/html"},   {"/a/b.js", "text/javascript"}, {"/s.css", "text/css"},
                 {"/f.woff2", "font/woff2"},     {"/f.woff", "font/woff"},       {"/i.SVG", "image/svg+xml"},
                 {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"}};
    for (auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Bytes that are not a valid stored entry make serve_asset return an error mentioning "corrupt".
TEST(AssetServing, CorruptEntryIsAnErrorNotACrash) {
    static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    AssetTable t;
    t.entries["/index.html"] = Bytes(junk, sizeof junk);
    AppConfiguration cfg;
    cfg.assets = t;
    auto r = serve_asset(cfg, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("corrupt"), std::string::npos);
}

// The letters come from (i * 7919) % 26, which gives 200000 bytes of varied text. find_asset
// returns the stored form, and decompress_asset must give back every byte.
TEST(AssetServing, LargeEntriesRoundTrip) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
    auto t = make_asset_table({{"/big.txt", big}});
    auto back = decompress_asset(*find_asset(t, "/big.txt"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, big);
}

}  // namespace
}  // namespace qk::runtime
