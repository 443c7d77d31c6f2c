#include "updates/updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/caught.hpp"

namespace qk::updater {
namespace {

constexpr int kMaxRedirects = 10;

void ensure_curl() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) {
        std::fputs("fatal: libcurl could not be initialised\n", stderr);
        std::abort();
    }
}

struct Sink {
    AnswerBody* body;
    bool too_large = false;
    bool out_of_memory = false;
};

// The room for `needed` bytes when `capacity` is too small: twice as much, or the limit
// where that is less. (`needed` is never more than `limit`.)
std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::size_t limit) noexcept {
    const std::size_t doubled = capacity > limit / 2 ? limit : capacity * 2;
    return std::max(needed, doubled);
}

// Called by libcurl: nothing may be thrown through it.
size_t keep_bytes(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    try {
        if (!sink->body->append(std::string_view(data, n))) {
            sink->too_large = true;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
        return 0;
    } catch (...) {
        base::report_caught("keeping downloaded bytes");
        return 0;
    }
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The scheme of the address in `handle`, in lower case.
std::optional<std::string> scheme_of(CURLU* handle) {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    std::string text = scheme;
    curl_free(scheme);
    return text;
}

// Where a redirect from `from` to `to` leads: the address to ask next, or why it is not
// followed. The target is read as libcurl reads one it follows itself: relative to `from`,
// with what an address may not hold as it stands (such as a space) percent-encoded,
// whether the target is relative or absolute. The refusals name the target as the server
// gave it.
runtime::Result<std::string> follow_redirect(const std::string& from, const std::string& to) {
    const runtime::Error not_followed =
        runtime::fail("a redirect to " + to + " was refused: only http and https addresses are followed");
    Url handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return not_followed;
    const auto source = scheme_of(handle.get());
    if (curl_url_set(handle.get(), CURLUPART_URL, to.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return not_followed;
    const auto target = scheme_of(handle.get());
    if (target != "http" && target != "https") return not_followed;
    if (source == "https" && target != "https")
        return runtime::fail("a redirect from https to " + to +
                             " was refused: a secure request is never followed to plain http");
    char* resolved = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return not_followed;
    std::string next = resolved;
    curl_free(resolved);
    return next;
}

// What went wrong with one transfer, as the failure texts say it.
std::string reason(CURLcode code, const Sink& sink, const RequestLimits& limits, const char* detail) {
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return "the answer is larger than " + size_text(limits.max_body);
    if (sink.out_of_memory) return "out of memory";
    std::string text = detail[0] ? detail : curl_easy_strerror(code);
    if (code == CURLE_PEER_FAILED_VERIFICATION) return "its TLS certificate was refused: " + text;
    return text;
}

}  // namespace

bool AnswerBody::append(std::string_view bytes) {
    if (bytes.size() > limit_ - size_) return false;
    if (bytes.empty()) return true;
    if (size_ + bytes.size() > capacity_) {
        const std::size_t room = grown_capacity(capacity_, size_ + bytes.size(), limit_);
        // realloc may grow the block where it lies, or move its pages, instead of copying.
        char* grown = static_cast<char*>(std::realloc(bytes_.get(), room));
        if (grown == nullptr) throw std::bad_alloc();
        static_cast<void>(bytes_.release());
        bytes_.reset(grown);
        capacity_ = room;
    }
    std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

void AnswerBody::clear() noexcept {
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

runtime::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                                     const RequestLimits& limits,
                                     const std::optional<std::filesystem::path>& trusted_certificates) {
    ensure_curl();
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return runtime::fail("could not start a request to " + url);
    Headers headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()), &curl_slist_free_all);
    if (!headers) return runtime::fail("could not start a request to " + url);

    HttpAnswer answer;
    Sink sink{&answer.body};
    char detail[CURL_ERROR_SIZE] = {};
    const std::string certificates = trusted_certificates ? trusted_certificates->string() : std::string();
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one hop at a time, so each target is judged first.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (trusted_certificates) curl_easy_setopt(h, CURLOPT_CAINFO, certificates.c_str());
    // Worker and checker threads: no signals for name look-up time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    // An announced length over the limit is refused before the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    std::string current = url;
    std::chrono::microseconds spent{0};
    for (int redirects = 0;; ++redirects) {
        if (limits.total) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.total - spent);
            if (left.count() <= 0)
                return runtime::fail("no answer from " + url + ": no final answer within " +
                                     std::to_string(limits.total->count()) + " ms");
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        answer = HttpAnswer{.status = 0, .body = AnswerBody(limits.max_body), .body_error = std::nullopt};
        sink = Sink{&answer.body};
        detail[0] = '\0';

        const CURLcode code = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_off_t took = 0;
        curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &took);
        spent += std::chrono::microseconds(took);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);

        // A redirect is not an answer: what it leads to is, or the request has none. (Its
        // target is known only once it has been read whole.)
        const bool redirect = answer.status >= 300 && answer.status <= 399;
        if (redirect && code != CURLE_OK)
            return runtime::fail("no answer from " + url + ": " + reason(code, sink, limits, detail));
        if (!redirect || location == nullptr) {
            if (code == CURLE_OK) return answer;
            const std::string why = reason(code, sink, limits, detail);
            if (answer.status == 0) return runtime::fail("no answer from " + url + ": " + why);
            // What was read is of no use and may be large: let it go now.
            answer.body.clear();
            if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
                answer.body_error = "the answer from " + url + " is larger than " + size_text(limits.max_body);
            else if (code == CURLE_OPERATION_TIMEDOUT)
                answer.body_error = "the answer from " + url + " was given up: " + why;
            else
                answer.body_error = "the answer from " + url + " broke off: " + why;
            return answer;
        }
        if (redirects == kMaxRedirects)
            return runtime::fail("no answer from " + url + ": more than " + std::to_string(kMaxRedirects) +
                                 " redirects");
        auto next = follow_redirect(current, location);
        if (!next) return runtime::fail("no answer from " + url + ": " + next.error().text);
        current = std::move(*next);
    }
}

}  // namespace qk::updater
