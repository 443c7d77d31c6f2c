/*
 * Tests the configuration record, its threaded and exiting wrappers, the address check and the
 * installer marker, all against a small in-memory asset table of two pages and two scripts. Most
 * tests build from default_constants and compare fields. Failure tests spoil one constant on a
 * copy and look for a fragment of the error text. The updater tests take the public key setting
 * apart with libsodium's base64 and, for a test build, sign with a fresh key pair and verify
 * through the setting. The last test starts a headless runtime and invokes a built-in command from
 * each kind of window.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "config/app_config.hpp"
#include "config/installer_kind.hpp"
#include "runtime/assets.hpp"
#include "runtime/headless.hpp"

namespace qk::config {
namespace {

using runtime::AssetTable;
using runtime::Json;

// AssetTableIsKeptAndServedWithThePolicy expects the hashes of the two scripts under /assets in
// its policy header, main-x's first.
AssetTable fixture() {
    return runtime::make_asset_table({{"/index.html", "<!doctype html><p>panel</p>"},
                                      {"/welcome.html", "<!doctype html><p>welcome</p>"},
                                      {"/assets/main-x.js", "export const a = 1;"},
                                      {"/assets/app-y.js", "export const b = 2;"}});
}

// The output buffer gets the input's length, which is enough because base64 decodes to at most
// three quarters of its length. Any decoding error yields an empty string, so later size checks
// fail instead.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

TEST(AppConfig, IdentityPolicyAndDeclarations) {
    auto c = build_app_config(fixture());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->product_name, "Quellkey");
    EXPECT_EQ(c->version, "1.1.0");
    EXPECT_EQ(c->identifier, "app.quellkey.desktop");
    EXPECT_EQ(c->csp,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:");
    EXPECT_EQ(c->csp.size(), 97u);
    EXPECT_TRUE(c->windows.empty());
    EXPECT_FALSE(c->freeze_prototype);
    EXPECT_FALSE(c->tray_declared);
    EXPECT_EQ(c->build.dev_url, "http://localhost:1420");
    EXPECT_EQ(c->build.frontend_dist, "../dist");
    EXPECT_EQ(c->bundle.icons.size(), 5u);
    EXPECT_EQ(c->bundle.license, "MIT");
}

TEST(AppConfig, PackageInformation) {
    auto c = *build_app_config(fixture());
    EXPECT_EQ(c.package.name, "Quellkey");
    EXPECT_EQ(runtime::to_string(c.package.version), "1.1.0");
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.description, "Lock the keyboard while you clean it.");
    EXPECT_EQ(c.package.crate_name, "quellkey");
}

TEST(AppConfig, UpdaterSettingsHoldExactlyThreeKeys) {
    auto c = *build_app_config(fixture());
    // The updater is the only plugin with settings.
    ASSERT_EQ(c.plugins.size(), 1u);
    const Json& u = c.plugins.at("updater");
    ASSERT_EQ(u.size(), 3u);
    ASSERT_EQ(u["endpoints"].size(), 2u);
    const std::string first = u["endpoints"][0], second = u["endpoints"][1];
    auto path_of = [](const std::string& url) { return url.substr(url.find('/', std::string("https://").size())); };
    EXPECT_EQ(first.rfind("https://", 0), 0u);
    EXPECT_EQ(second.rfind("https://", 0), 0u);
    EXPECT_EQ(path_of(first), "/quellkey/latest.json");
    EXPECT_EQ(path_of(second), "/vornalt/quellkey/releases/download/updater/latest.json");
    for (const auto& e : {first, second}) {
        EXPECT_EQ(e.find('{'), std::string::npos) << "no placeholders";
        EXPECT_TRUE(parse_address(e).ok());
    }
    EXPECT_EQ(u["windows"], (Json{{"installMode", "passive"}}));

    const std::string key = u["pubkey"];
    EXPECT_EQ(key.size(), 152u);
    const std::string file = base64_decode(key);
    auto nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u);
    const std::string key_line = file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
    // 56 base64 characters decode to 42 bytes, the same 2 + 8 + 32-byte layout that the next test
    // builds.
    EXPECT_EQ(key_line.size(), 56u);
    EXPECT_EQ(key_line.rfind("RW", 0), 0u) << "an Ed25519 minisign key";
}

std::string base64_encode(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// A test build points the updater at a feed on loopback and at a key pair of its own: the
// settings carry both exactly, and the key verifies what its secret half signs.
TEST(AppConfig, ATestBuildUsesItsOwnFeedAndKey) {
    // sodium_init must succeed before key generation and randombytes_buf are used.
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The layout is two tag bytes, eight random bytes, then the 32-byte public key at offset 10,
    // which is where the verification below reads it.
    unsigned char blob[2 + 8 + crypto_sign_PUBLICKEYBYTES] = {'E', 'd'};
    randombytes_buf(blob + 2, 8);
    std::copy(pk, pk + sizeof pk, blob + 10);
    // The setting is the base64 of a two-line text whose second line is the base64 of the blob, so
    // it is decoded twice below.
    const std::string file = "untrusted comment: minisign public key\n" + base64_encode(blob, sizeof blob) + "\n";
    const std::string pubkey = base64_encode(reinterpret_cast<const unsigned char*>(file.data()), file.size());

    auto k = default_constants();
    // build_app_config copies endpoints without checking them, so loopback http addresses arrive
    // unchanged.
    k.updater_endpoints = {"http://127.0.0.1:38417/quellkey/latest.json",
                           "http://127.0.0.1:38417/vornalt/quellkey/releases/download/updater/latest.json"};
    k.updater_pubkey = pubkey;
    auto c = build_app_config(fixture(), k);
    ASSERT_TRUE(c.ok()) << c.error();
    const Json& u = c->plugins.at("updater");
    EXPECT_EQ(u["endpoints"], Json(k.updater_endpoints));
    ASSERT_EQ(u["pubkey"], pubkey);

    // Back from the setting to the key, and the key checks a signature of its pair.
    const std::string decoded = base64_decode(u["pubkey"].get<std::string>());
    // The 56 characters after the first newline are the encoded 42-byte blob.
    const std::string line = decoded.substr(decoded.find('\n') + 1, 56);
    const std::string key = base64_decode(line);
    ASSERT_EQ(key.size(), sizeof blob);
    const std::string message = "Quellkey_1.1.1_x64-setup.exe";
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    // Verification uses the key bytes at offset 10 of the decoded blob. Success shows the setting
    // carries the public half of sk.
    EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          reinterpret_cast<const unsigned char*>(key.data()) + 10),
              0);
}

TEST(AppConfig, AssetTableIsKeptAndServedWithThePolicy) {
    auto c = *build_app_config(fixture());
    EXPECT_EQ(c.assets.entries.size(), 4u);
    // "/welcome" resolves to "/welcome.html". Its only header is the record's policy extended with
    // a script-src that lists a hash per script.
    auto page = runtime::serve_asset(c, "/welcome");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->key, "/welcome.html");
    ASSERT_EQ(page->headers.size(), 1u);
    EXPECT_EQ(page->headers[0].second,
              c.csp + "; script-src 'self' " + runtime::script_hash("export const a = 1;") + " " +
                  runtime::script_hash("export const b = 2;"));
}

TEST(AppConfig, BuiltOnItsOwnThreadWithTheSameResult) {
    auto direct = *build_app_config(fixture());
    auto threaded = app_config_thread(fixture());
    ASSERT_TRUE(threaded.ok());
    EXPECT_EQ(threaded->version, direct.version);
    // Only the version and the number of granted commands are compared.
    EXPECT_EQ(threaded->grants.allowed.size(), direct.grants.allowed.size());
}

TEST(AppConfig, AConstantThatDoesNotParseFails) {
    // Each case spoils one constant of a fresh copy and runs the threaded path. "localhost:1420"
    // lacks "://". "99999" passes the five-digit limit but fails the 65535 check. "island-[" fails
    // in compile_glob.
    struct Case {
        const char* what;
        void (*spoil)(ConfigConstants&);
        const char* text;
    } cases[] = {
        {"version", [](ConfigConstants& k) { k.version = "1.1"; }, "invalid version \"1.1\""},
        {"dev address", [](ConfigConstants& k) { k.dev_url = "localhost:1420"; }, "invalid address"},
        {"dev port", [](ConfigConstants& k) { k.dev_url = "http://localhost:99999"; }, "invalid port"},
        {"window pattern", [](ConfigConstants& k) { k.window_patterns.push_back("island-["); }, "invalid window pattern"},
    };
    for (const auto& c : cases) {
        auto k = default_constants();
        c.spoil(k);
        auto r = app_config_thread(fixture(), k);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.what << ": " << r.error();
    }
}

TEST(AppConfigDeathTest, StartUpExitsWith101WhenAConstantDoesNotParse) {
    // The threadsafe style re-runs the test binary for the child, which suits code that starts a
    // thread, as app_config_thread does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto k = default_constants();
    k.version = "one.one.zero";
    // This checks both the exit code and that standard error contains the line written before
    // exit.
    EXPECT_EXIT(app_config_or_exit(fixture(), k), ::testing::ExitedWithCode(101),
                "failed to create the application configuration: invalid version");
}

TEST(AppConfig, WindowIconIsOptional) {
    auto k = default_constants();
    // It starts like a PNG signature but is cut short, so decoding fails and the build still
    // succeeds without an icon.
    static const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2};
    k.window_icon_png = runtime::Bytes(junk, sizeof junk);
    auto c = build_app_config(fixture(), k);
    ASSERT_TRUE(c.ok()) << "a broken icon only leaves windows without one";
    EXPECT_FALSE(c->default_window_icon.has_value());
    auto real = *build_app_config(fixture());
    // The real icon is checked only when the build embeds one. Its buffer must then be width ×
    // height × 4 bytes, for example 32 × 32 → 4096.
    if (!default_constants().window_icon_png.empty()) {
        ASSERT_TRUE(real.default_window_icon.has_value());
        EXPECT_EQ(real.default_window_icon->rgba.size(),
                  size_t{real.default_window_icon->width} * real.default_window_icon->height * 4);
    }
}

// The marker in this test build names NSS, so installer_kind gives nsis. Each case replaces only
// the three letters after the 24-character prefix. Lower-case "nss" fails because matching is
// exact. 28 or 26 characters, or a changed first character, fail on length or prefix.
TEST(InstallerKind, MarkerNamesTheKindOnlyInItsExactForm) {
    auto marker = installer_marker();
    ASSERT_EQ(marker.size(), 27u);
    // "_VAR_" occupies characters 19 to 23, the end of the prefix.
    EXPECT_EQ(marker.substr(19, 5), "_VAR_");
    EXPECT_EQ(installer_kind(), InstallerKind::nsis);
    std::string m(marker);
    struct Case {
        const char* kind;
        std::optional<InstallerKind> want;
    } cases[] = {{"DEB", InstallerKind::deb}, {"RPM", InstallerKind::rpm}, {"APP", InstallerKind::appimage},
                 {"MSI", InstallerKind::msi}, {"NSS", InstallerKind::nsis}, {"nss", std::nullopt},
                 {"XYZ", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(installer_kind_from_marker(m.substr(0, 24) + c.kind), c.want) << c.kind;
    EXPECT_EQ(installer_kind_from_marker(m + "S"), std::nullopt);
    EXPECT_EQ(installer_kind_from_marker(m.substr(0, 26)), std::nullopt);
    EXPECT_EQ(installer_kind_from_marker("x" + m.substr(1)), std::nullopt);
}

TEST(AppConfig, PagesSeeTheVersionAndTheFoldersFollowTheIdentifier) {
    runtime::headless::Options o;
    o.config_home = "/home/u/.config";
    o.data_home = "/home/u/.local/share";
    // Fixed config and data homes make the folder paths below predictable.
    auto h = runtime::headless::Headless::start({}, *build_app_config(fixture()), o);
    // One label matching each window pattern. The app version command is reached through
    // core:default, so every kind of window gets the version string.
    for (const char* label : {"main", "welcome", "island-0", "overlay-1"}) {
        auto r = h->invoke(label, "plugin:app|version").get();
        EXPECT_TRUE(r.ok) << label;
        EXPECT_EQ(r.reply, "1.1.0");
    }
    // Both folders are the configured home joined with the identifier.
    EXPECT_EQ(*h->app().app_data_dir() / "island.json", "/home/u/.config/app.quellkey.desktop/island.json");
    EXPECT_EQ(*h->app().local_data_dir(), "/home/u/.local/share/app.quellkey.desktop");
}

}  // namespace
}  // namespace qk::config
