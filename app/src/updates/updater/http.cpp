#include "updates/updater/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/caught.hpp"

namespace qk::updater {
namespace {

void ensure_curl() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) {
        std::fputs("fatal: libcurl could not be initialised\n", stderr);
        std::abort();
    }
}

struct Sink {
    std::string* body;
    bool out_of_memory = false;
};

// Called by libcurl: nothing may be thrown through it.
size_t keep_bytes(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    try {
        sink->body->append(data, size * count);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
        return 0;
    } catch (...) {
        base::report_caught("keeping downloaded bytes");
        return 0;
    }
    return size * count;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

runtime::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept, const std::string& user_agent) {
    ensure_curl();
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return runtime::fail("could not start a request to " + url);
    Headers headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()), &curl_slist_free_all);
    if (!headers) return runtime::fail("could not start a request to " + url);

    HttpAnswer answer;
    Sink sink{&answer.body};
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Worker and checker threads: no signals for name look-up time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A dead server must not hold a check or an install for ever: give up on a
    // connection that cannot be made in 30 s, or on a transfer stalled for a minute.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (code == CURLE_OK) return answer;

    std::string why = sink.out_of_memory ? "out of memory" : detail[0] ? detail : curl_easy_strerror(code);
    if (answer.status == 0) return runtime::fail("no answer from " + url + ": " + why);
    answer.body_error = "the answer from " + url + " broke off: " + why;
    return answer;
}

}  // namespace qk::updater
