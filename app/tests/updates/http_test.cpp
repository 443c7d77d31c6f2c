// The updater's HTTP client against a hostile feed on loopback: which redirects it
// follows, the TLS checks, and the limits that end a request that would otherwise hold a
// check or an install for ever. The limits are made small here; the program's own are
// the same rules with larger numbers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

#include "updates/certificate.h"
#include "updates/feed_server.h"
#include "updates/updater/http.h"

namespace qk::app::testing {
namespace {

using namespace std::chrono_literals;
using updater::http_get;
using updater::RequestLimits;

// Nothing but a size limit, unless a test says otherwise.
RequestLimits small_limits() {
    // A max_body of 1024 is the "1 KiB" in the size-limit error below. A total of nullopt and zero
    // low-speed values are the defaults the low-speed and whole-request tests replace, so a test
    // that leaves them alone depends only on the size and connect limits.
    return RequestLimits{.max_body = 1024, .connect = 5s, .total = std::nullopt, .low_speed_bytes = 0,
                         .low_speed_time = 0s};
}

// Every request goes out with the same Accept and User-Agent values, which the first redirect test
// expects to reach a second server unchanged. `trusted` is a PEM certificate file that only the
// TLS tests pass.
runtime::Result<updater::HttpAnswer> get(const std::string& url, const RequestLimits& limits = small_limits(),
                                         const std::optional<std::filesystem::path>& trusted = std::nullopt) {
    return http_get(url, "application/json", "Quellkey/1.1.0 updater", limits, trusted);
}

// The chain is a relative hop on the same server, then an absolute hop to another server, so both
// forms of Location are followed with the original request's headers.
TEST(HttpRedirect, AnotherPathOnLoopbackIsFollowedWithTheSameRequest) {
    FeedServer feed, other;
    feed.redirect("/latest.json", "/moved/latest.json");
    feed.redirect("/moved/latest.json", other.url("/elsewhere.json"));
    other.serve("/elsewhere.json", 200, "{}");
    auto answer = get(feed.url("/latest.json"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.view(), "{}");
    // The first server sees its two paths in the order they were asked; the final path is asked
    // only of `other`.
    EXPECT_EQ(feed.paths(), (std::vector<std::string>{"/latest.json", "/moved/latest.json"}));
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].headers.at("accept"), "application/json");
    EXPECT_EQ(other.requests()[0].headers.at("user-agent"), "Quellkey/1.1.0 updater");
}

// A target holding a space is followed as libcurl follows one itself, with the space
// percent-encoded, whether the server gave it relative or absolute.
TEST(HttpRedirect, ATargetWithASpaceIsFollowedEncoded) {
    FeedServer feed;
    // Only the encoded path is served, so a request sent with a raw space would get the 404 that
    // every other path gets.
    feed.serve("/next%20with%20space", 200, "{}");
    // The first pass uses the relative form and the second the absolute form. `forget_requests`
    // clears the record before each pass, so `paths()` shows only that pass.
    for (const std::string& location : {std::string("/next with space"), feed.url("/next with space")}) {
        SCOPED_TRACE(location);
        feed.redirect("/latest.json", location);
        feed.forget_requests();
        auto answer = get(feed.url("/latest.json"));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->body.view(), "{}");
        EXPECT_EQ(feed.paths(), (std::vector<std::string>{"/latest.json", "/next%20with%20space"}));
    }
}

TEST(HttpRedirect, TenHopsAreFollowedAndAnEleventhIsNot) {
    FeedServer feed;
    // This builds /0 → /1 → … → /10 → /11. The `serve` of "/10" then replaces that one redirect,
    // so reaching "/10" from "/0" takes exactly ten hops.
    for (int i = 0; i < 11; ++i) feed.redirect("/" + std::to_string(i), "/" + std::to_string(i + 1));
    feed.serve("/10", 200, "there");
    auto answer = get(feed.url("/0"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->body.view(), "there");

    // Putting the /10 → /11 redirect back makes the chain eleven hops, and "/11" must never be
    // asked.
    feed.redirect("/10", "/11");
    feed.serve("/11", 200, "too far");
    auto refused = get(feed.url("/0"));
    ASSERT_FALSE(refused.ok());
    // The error names the first URL asked, not the hop where the count ran out.
    EXPECT_EQ(refused.error(), "no answer from " + feed.url("/0") + ": more than 10 redirects");
}

// A redirect the client does not follow leaves the request without an answer: a failure
// that names what was refused, never the redirect's status as if it were the answer.
struct Refused {
    // `name` is used both as the generated test name and by PrintTo.
    const char* name;
    // `location` takes the server because ALoop points at the server's own URL.
    std::function<std::string(const FeedServer& feed)> location;
    // `error` maps the Location to the reason expected after "no answer from <url>: ".
    std::function<std::string(const std::string& location)> error;
};

// PrintTo lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class HttpRedirectRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(HttpRedirectRefused, IsAFailureNamingTheRefusal) {
    const Refused& r = GetParam();
    FeedServer feed;
    const std::string location = r.location(feed);
    feed.redirect("/latest.json", location);
    auto answer = get(feed.url("/latest.json"));
    // The message is evaluated only when the assertion fails, that is when `answer` holds a value,
    // so reading `status` there is valid.
    ASSERT_FALSE(answer.ok()) << "status " << answer->status;
    EXPECT_EQ(answer.error(), "no answer from " + feed.url("/latest.json") + ": " + r.error(location));
}

// The refused Location appears verbatim in the error, raw space included in the WithASpace cases.
std::string scheme_refused(const std::string& location) {
    return "a redirect to " + location + " was refused: only http and https addresses are followed";
}

// ALoop redirects /latest.json to itself. It ends as too many redirects, not as a scheme refusal.
INSTANTIATE_TEST_SUITE_P(
    Locations, HttpRedirectRefused,
    ::testing::Values(
        Refused{"ToAFile", [](const FeedServer&) { return std::string("file:///etc/passwd"); }, scheme_refused},
        Refused{"ToFtp", [](const FeedServer&) { return std::string("ftp://127.0.0.1/latest.json"); }, scheme_refused},
        Refused{"ToAnotherScheme", [](const FeedServer&) { return std::string("gopher://127.0.0.1/1"); }, scheme_refused},
        Refused{"ToAFileWithASpace", [](const FeedServer&) { return std::string("file:///etc/pass wd"); },
                scheme_refused},
        Refused{"ToFtpWithASpace", [](const FeedServer&) { return std::string("ftp://127.0.0.1/latest json"); },
                scheme_refused},
        Refused{"ALoop", [](const FeedServer& feed) { return feed.url("/latest.json"); },
                [](const std::string&) { return std::string("more than 10 redirects"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// No trusted file is passed, so the client's own trust refuses the self-signed certificate.
TEST(HttpTls, ASelfSignedEndpointIsRefusedWithAClearText) {
    FeedServer feed(self_signed_certificate("IP:127.0.0.1"));
    feed.serve("/latest.json", 200, "{}");
    auto answer = get(feed.url("/latest.json"));
    ASSERT_FALSE(answer.ok());
    // An `rfind` at position 0 equal to 0 is a prefix test. Whatever follows "SSL certificate
    // problem: " is left open.
    EXPECT_EQ(answer.error().text.rfind("no answer from " + feed.url("/latest.json") +
                                            ": its TLS certificate was refused: SSL certificate problem: ",
                                        0),
              0u)
        << answer.error();
    // An empty record shows the refusal came during the handshake, before any HTTP request was
    // read.
    EXPECT_TRUE(feed.requests().empty()) << "nothing was asked of a server that could not be trusted";
}

TEST(HttpTls, ATrustedCertificateForAnotherNameIsRefused) {
    const auto& tls = self_signed_certificate("DNS:feed.example");
    FeedServer feed(tls);
    feed.serve("/latest.json", 200, "{}");
    auto answer = get(feed.url("/latest.json"), small_limits(), tls.certificate);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().text.find(": its TLS certificate was refused: "), std::string::npos) << answer.error();
    EXPECT_TRUE(feed.requests().empty());
}

TEST(HttpTls, FromHttpsRedirectsAreFollowedOnlyToHttps) {
    const auto& tls = self_signed_certificate("IP:127.0.0.1");
    // All three servers share one certificate; `plain` serves plain HTTP.
    FeedServer secure(tls), other_secure(tls), plain;
    plain.serve("/latest.json", 200, "{}");
    other_secure.serve("/latest.json", 200, "{\"secure\":true}");
    secure.redirect("/to-https.json", other_secure.url("/latest.json"));

    // This is an https hop to a different https server, with the shared certificate trusted.
    auto followed = get(secure.url("/to-https.json"), small_limits(), tls.certificate);
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed->body.view(), "{\"secure\":true}");

    // The second path holds a space, and the expected error names it unencoded.
    for (const std::string& path : {std::string("/latest.json"), std::string("/latest json")}) {
        SCOPED_TRACE(path);
        secure.redirect("/to-http.json", plain.url(path));
        auto refused = get(secure.url("/to-http.json"), small_limits(), tls.certificate);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "no answer from " + secure.url("/to-http.json") + ": a redirect from https to " +
                                       plain.url(path) +
                                       " was refused: a secure request is never followed to plain http");
    }
    // Neither plain-http hop reached `plain`.
    EXPECT_TRUE(plain.requests().empty());

    // From plain http, https and http both stay open: nothing is lost on the way.
    plain.redirect("/to-https.json", other_secure.url("/latest.json"));
    // Going from http to https is followed, and the certificate is trusted for the second hop.
    auto upgraded = get(plain.url("/to-https.json"), small_limits(), tls.certificate);
    ASSERT_TRUE(upgraded.ok()) << upgraded.error();
}

TEST(HttpLimits, AConnectionThatIsNeverMadeEndsAtTheConnectLimit) {
    SilentPort silent;
    RequestLimits limits = small_limits();
    // A SilentPort connection never completes, so only this 200 ms limit can end it.
    limits.connect = 200ms;
    auto answer = get(silent.url("/latest.json"), limits);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text.rfind("no answer from " + silent.url("/latest.json") + ": ", 0), 0u)
        << answer.error();
    // libcurl words it as "Connection timeout after 200 ms" or "... after 200 ms: Timeout was reached".
    EXPECT_THAT(answer.error().text, ::testing::ContainsRegex("[Tt]imeout")) << answer.error();
}

TEST(HttpLimits, ADripThatWouldTakeLongerThanTheWholeRequestMayIsGivenUp) {
    FeedServer feed;
    // A 500-byte body at 20 ms a byte takes 10 s, against a whole-request limit of 300 ms.
    FeedServer::Reply drip{200, std::string(500, ' ')};
    drip.byte_every = 20ms;  // ten seconds in all
    feed.serve("/latest.json", drip);
    RequestLimits limits = small_limits();
    limits.total = 300ms;
    auto answer = get(feed.url("/latest.json"), limits);
    // `ok()` holds because status and headers arrived; the cut-off body is reported in
    // `body_error` instead.
    ASSERT_TRUE(answer.ok()) << "the server answered: " << answer.error();
    ASSERT_TRUE(answer->body_error.has_value()) << answer->body.size() << " bytes read";
    EXPECT_EQ(answer->body_error->rfind("the answer from " + feed.url("/latest.json") + " was given up: ", 0), 0u)
        << *answer->body_error;
    // Nothing of the partly read body is kept.
    EXPECT_TRUE(answer->body.empty());
}

TEST(HttpLimits, ARedirectChainSharesTheWholeRequestsTime) {
    FeedServer feed;
    // Each hop's 10-byte body at 20 ms a byte takes 200 ms, and every hop redirects back to the
    // same path.
    FeedServer::Reply slow_redirect{302, std::string(10, ' ')};
    slow_redirect.headers = {{"Location", "/latest.json"}};
    slow_redirect.byte_every = 20ms;  // 200 ms a hop, for ever
    feed.serve("/latest.json", slow_redirect);
    RequestLimits limits = small_limits();
    limits.total = 500ms;
    auto answer = get(feed.url("/latest.json"), limits);
    ASSERT_FALSE(answer.ok()) << "status " << answer->status;
    // With 500 ms shared, hops start near 0, 200 and 400 ms, so there are at most three requests.
    // Had each hop its own time, the loop would run until the redirect limit.
    EXPECT_LE(feed.requests().size(), 3u) << "no hop got a time of its own";
}

TEST(HttpLimits, AnAnswerStayingBelowTheLowestSpeedIsGivenUp) {
    FeedServer feed;
    FeedServer::Reply drip{200, std::string(400, ' ')};
    // Twenty bytes a second stays below the floor of 1000 bytes in any 1 s window.
    drip.byte_every = 50ms;  // 20 bytes a second, twenty seconds in all
    feed.serve("/installer.exe", drip);
    RequestLimits limits = small_limits();
    limits.low_speed_bytes = 1000;
    limits.low_speed_time = 1s;
    auto answer = get(feed.url("/installer.exe"), limits);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->body_error.has_value()) << answer->body.size() << " bytes read";
    EXPECT_NE(answer->body_error->find(" was given up: Operation too slow"), std::string::npos) << *answer->body_error;
}

// An answer over the size limit is refused whether its length is announced (refused
// before any of it is read) or not (reading stops at the limit).
TEST(HttpLimits, AnAnswerOverTheSizeLimitIsRefusedAndNothingOfItKept) {
    FeedServer feed;
    // Both passes use one path; each `serve` replaces that path's reply.
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "length not announced");
        // Exactly 1024 bytes is the largest body that fits the limit.
        FeedServer::Reply reply{200, std::string(1024, 'x')};
        reply.announce_length = announced;
        feed.serve("/latest.json", reply);
        auto fits = get(feed.url("/latest.json"));
        ASSERT_TRUE(fits.ok()) << fits.error();
        EXPECT_EQ(fits->body.size(), 1024u);
        EXPECT_FALSE(fits->body_error.has_value()) << *fits->body_error;

        // One more byte, 1025, is over the limit; `reply` keeps its `announce_length` setting for
        // the second request.
        reply.body += 'x';
        feed.serve("/latest.json", reply);
        auto over = get(feed.url("/latest.json"));
        ASSERT_TRUE(over.ok()) << over.error();
        EXPECT_EQ(over->status, 200);
        // `ok()` and status 200 stay set; the refusal is only in `body_error`, and the body is
        // emptied.
        EXPECT_EQ(over->body_error, "the answer from " + feed.url("/latest.json") + " is larger than 1 KiB");
        EXPECT_TRUE(over->body.empty());
    }
}

// The body an installer is kept in grows by doubling, but never past its limit, however
// the answer arrives; a piece that would pass the limit is refused whole; what is kept is
// the answer as it came.
TEST(HttpBody, GrowsByDoublingUpToItsLimitAndNeverPast) {
    struct Arrival {
        std::size_t limit;
        std::size_t piece;
    };
    // Traced for limit 100 with pieces of 33: 33, 66 and 99 are kept; the next piece of 33 is
    // refused whole, then cut to 1 byte and appended, reaching 100.
    for (const Arrival a : {Arrival{1000, 10}, Arrival{1024, 1}, Arrival{100, 33}, Arrival{4096, 1500}}) {
        SCOPED_TRACE("limit " + std::to_string(a.limit) + ", pieces of " + std::to_string(a.piece));
        updater::AnswerBody body(a.limit);
        std::string expected;
        int growths = 0;
        // The fill letter cycles a–z, so each piece differs and any mix-up shows in `view()`.
        for (char fill = 'a'; expected.size() < a.limit; fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1)) {
            std::string piece(a.piece, fill);
            // Only a piece larger than the room left is refused. A piece that fills the body
            // exactly is accepted by the append below.
            if (piece.size() > a.limit - expected.size()) {
                EXPECT_FALSE(body.append(piece));
                EXPECT_EQ(body.view(), expected) << "nothing of a refused piece is kept";
                piece.resize(a.limit - expected.size());
            }
            const std::size_t before = body.capacity();
            ASSERT_TRUE(body.append(piece));
            expected += piece;
            // This counts only the appends that changed the capacity.
            growths += body.capacity() != before;
            EXPECT_LE(body.capacity(), a.limit);
            ASSERT_EQ(body.view(), expected);
        }
        EXPECT_FALSE(body.append("x")) << "a full body takes nothing more";
        EXPECT_EQ(body.view(), expected);
        // Doubling reaches any limit in at most `bit_width(limit)` growths, e.g. 10 for a limit of
        // 1000; growing piece by piece would take far more.
        EXPECT_LE(growths, std::bit_width(a.limit)) << "grown by doubling, not piece by piece";
    }
}

}  // namespace
}  // namespace qk::app::testing
