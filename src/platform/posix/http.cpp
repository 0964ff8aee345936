#include <cstdlib>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

#include "base/format.h"
#include "platform/http.h"

namespace orsan::platform {

namespace {

struct transfer {
    std::string body;
    std::size_t maxBody = 0;
    bool readBody = true;
    // The answer that is not followed as a redirect.
    bool finalHead = false;
    int finalStatus = 0;
    int blockStatus = 0;
    bool blockLocation = false;
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    size_t n = size * count;
    if (!t->readBody) return CURL_WRITEFUNC_ERROR;
    size_t room = t->maxBody - t->body.size();
    if (n > room) {
        t->body.append(data, room);
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (startsWithNoCase(line, "http/")) {
        auto space = line.find(' ');
        t->blockStatus = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        t->blockLocation = false;
    } else if (startsWithNoCase(line, "location:")) {
        t->blockLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        if (t->blockStatus >= 200 && !(isRedirect(t->blockStatus) && t->blockLocation)) {
            t->finalHead = true;
            t->finalStatus = t->blockStatus;
            // A status-only request ends here, whether a body follows or not.
            if (!t->readBody) return 0;
        }
    }
    return n;
}

}  // namespace

Result<httpResponse> HttpClient::perform(const request& r) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return Error("http: no client");
    transfer t;
    t.maxBody = r.maxBody;
    t.readBody = r.readBody;
    curl_slist* headers = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without it the end of a timed-out request waits for the resolver thread, so a name
    // server that never answers stretches the limit to the resolver's own (20 s and more).
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request sent over TLS stays on TLS: a redirect to plain HTTP would hand its body
    // (the device id of a registration) to anyone on the way, and take the answer as real.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, startsWithNoCase(r.url, "https:") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy text disables proxies, the environment's included; with a proxy, an
    // empty exclusion list keeps the environment's from bypassing it.
    curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.proxy.empty() ? "*" : "");
    if (!options_.keepAlive) {
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        headers = curl_slist_append(headers, "Connection: close");
    }
    if (r.body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        headers = curl_slist_append(headers, ("Content-Type: " + *r.contentType).c_str());
        headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Once the final answer's head has arrived, a failure only ends its body.
    if (t.finalHead) return httpResponse{t.finalStatus, std::move(t.body)};
    if (rc != CURLE_OK) return Error(sformat("http: %s", curl_easy_strerror(rc)));
    return httpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace orsan::platform
