#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "platform/http.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::wide;

Error lastError(const char* what) { return Error(sformat("http: %s: %d", what, static_cast<int>(GetLastError()))); }

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// One request's state, shared by the caller and the thread that runs the blocking WinHTTP
// calls. The thread alone owns and closes the handles: once one is closed no thread may use
// it, so the caller never touches them. WinHTTP's own limits apply per phase; the caller
// waits at most the whole limit, then takes what has arrived and marks the request
// abandoned, and the thread stops at its next step.
struct exchange {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    bool headDone = false;
    int status = 0;
    std::string body;
    std::optional<Error> error;

    bool givenUp() {
        std::lock_guard lock(mu);
        return abandoned;
    }
};

// "http://host:port" to WinHTTP's "host:port".
std::wstring proxyName(const std::string& proxy) {
    std::string_view p = proxy;
    if (startsWith(p, "http://")) p.remove_prefix(7);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return wide(p);
}

bool isRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasLocation(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

namespace {

struct job {
    std::string method;
    std::string url;
    std::optional<std::string> contentType;
    std::optional<std::string> body;
    std::size_t maxBody = 0;
    bool readBody = true;
    httpOptions options;
};

void run(const job& j, const std::shared_ptr<exchange>& x) {
    auto finish = [&](std::optional<Error> error) {
        std::lock_guard lock(x->mu);
        x->error = std::move(error);
        x->done = true;
        x->cv.notify_all();
    };
    std::wstring url = wide(j.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return finish(lastError("url"));
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    std::wstring proxy = proxyName(j.options.proxy);
    Handle session(j.options.proxy.empty()
                       ? WinHttpOpen(L"OrsanVPN", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0)
                       : WinHttpOpen(L"OrsanVPN", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return finish(lastError("open"));
    int limit = static_cast<int>(std::max<long long>(1, j.options.timeout.count()));
    WinHttpSetTimeouts(session.h, limit, limit, limit, limit);
    Handle connect(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connect.h) return finish(lastError("connect"));
    Handle requestHandle(WinHttpOpenRequest(connect.h, wide(j.method).c_str(), path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            secure ? WINHTTP_FLAG_SECURE : 0));
    HINTERNET request = requestHandle.h;
    if (!request) return finish(lastError("request"));
    // A caller that gave up before the request went out gets nothing from sending it.
    if (x->givenUp()) return finish(std::nullopt);

    WinHttpSetTimeouts(request, limit, limit, limit, limit);
    // The wait for the response head has a limit of its own (90 s by default, none in some
    // implementations); without it a given-up worker would hold its connection that long.
    DWORD headLimit = static_cast<DWORD>(limit);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headLimit, sizeof(headLimit));
    DWORD redirects = 10;
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    // A request sent over TLS stays on TLS (WinHTTP's default, made certain here).
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    if (!j.options.keepAlive) {
        DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    }
    std::wstring headers;
    if (j.contentType) headers = L"Content-Type: " + wide(*j.contentType) + L"\r\n";
    LPVOID body = j.body ? const_cast<char*>(j.body->data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD bodySize = j.body ? static_cast<DWORD>(j.body->size()) : 0;
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, 0)) {
        return finish(lastError("send"));
    }
    if (x->givenUp()) return finish(std::nullopt);
    if (!WinHttpReceiveResponse(request, nullptr)) return finish(lastError("receive"));
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return finish(lastError("status"));
    }
    // A redirect that WinHTTP did not follow (to another scheme) fails the request, as it
    // does in the other half; its answer is not the resource's.
    if (isRedirect(status) && hasLocation(request)) return finish(Error("http: redirect refused"));
    {
        std::lock_guard lock(x->mu);
        x->status = static_cast<int>(status);
        x->headDone = true;
    }
    // Once the head is here, a failure only ends the body.
    std::size_t have = 0;
    while (j.readBody && have < j.maxBody) {
        char buffer[16384];
        // Asking what is there first: a read may otherwise wait to fill the whole buffer.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available) || available == 0) break;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>({sizeof(buffer), j.maxBody - have, available}));
        DWORD got = 0;
        if (!WinHttpReadData(request, buffer, want, &got) || got == 0) break;
        std::lock_guard lock(x->mu);
        if (x->abandoned) break;
        x->body.append(buffer, got);
        have = x->body.size();
    }
    finish(std::nullopt);
}

}  // namespace

Result<httpResponse> HttpClient::perform(const request& r) {
    job j{r.method,
          r.url,
          r.contentType ? std::optional<std::string>(*r.contentType) : std::nullopt,
          r.body ? std::optional<std::string>(*r.body) : std::nullopt,
          r.maxBody,
          r.readBody,
          options_};
    auto x = std::make_shared<exchange>();
    std::thread([j = std::move(j), x] { run(j, x); }).detach();

    std::unique_lock lock(x->mu);
    if (!x->cv.wait_for(lock, options_.timeout, [&] { return x->done; })) {
        x->abandoned = true;
        if (!x->headDone) return Error("http: time limit reached");
    }
    if (x->error) return *x->error;
    return httpResponse{x->status, x->body};
}

}  // namespace orsan::platform
