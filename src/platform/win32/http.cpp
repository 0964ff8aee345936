#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "platform/http.h"

namespace orsan::platform {

namespace {

std::wstring wide(std::string_view text) {
    std::u16string w = utf8ToUtf16(text);
    return std::wstring(w.begin(), w.end());
}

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

// WinHTTP's limits apply per phase. Each blocking call gets what is left of the whole
// limit, and a timer closes the request handle when the limit passes, which ends a call
// that is still blocked (a slow trickle within one phase).
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
    ~Deadline() { finish(); }

    // From now on the timer may close the handle; the caller no longer closes it itself.
    void arm(HINTERNET request) {
        request_ = request;
        thread_ = std::thread([this] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_until(lock, end_, [this] { return done_; })) {
                expired_ = true;
                WinHttpCloseHandle(request_);
            }
        });
    }

    // Milliseconds left, at least 1 (0 would mean no limit to WinHTTP).
    int left() const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
        return ms < 1 ? 1 : static_cast<int>(ms);
    }
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

    // Stops the timer and closes the request handle unless the timer did. True when the
    // limit had passed first.
    bool finish() {
        if (!thread_.joinable()) return false;
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (!expired_) WinHttpCloseHandle(request_);
        return expired_;
    }

private:
    std::chrono::steady_clock::time_point end_;
    HINTERNET request_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;
};

// "http://host:port" to WinHTTP's "host:port".
std::wstring proxyName(const std::string& proxy) {
    std::string_view p = proxy;
    if (startsWith(p, "http://")) p.remove_prefix(7);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return wide(p);
}

}  // namespace

Result<httpResponse> HttpClient::perform(const request& r) {
    std::wstring url = wide(r.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return lastError("url");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    std::wstring proxy = proxyName(options_.proxy);
    Handle session(options_.proxy.empty()
                       ? WinHttpOpen(L"OrsanVPN", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0)
                       : WinHttpOpen(L"OrsanVPN", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return lastError("open");
    Deadline deadline(options_.timeout);
    Handle connect(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connect.h) return lastError("connect");
    HINTERNET request = WinHttpOpenRequest(connect.h, wide(r.method).c_str(), path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return lastError("request");
    deadline.arm(request);
    auto fail = [&](const char* what) -> Error {
        Error e = lastError(what);
        if (deadline.finish()) return Error("http: time limit reached");
        return e;
    };

    DWORD redirects = 10;
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    if (!options_.keepAlive) {
        DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    }

    std::wstring headers;
    if (r.contentType) headers = L"Content-Type: " + wide(*r.contentType) + L"\r\n";
    LPVOID body = r.body ? const_cast<char*>(r.body->data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD bodySize = r.body ? static_cast<DWORD>(r.body->size()) : 0;
    int left = deadline.left();
    WinHttpSetTimeouts(request, left, left, left, left);
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, 0)) {
        return fail("send");
    }
    left = deadline.left();
    WinHttpSetTimeouts(request, left, left, left, left);
    if (!WinHttpReceiveResponse(request, nullptr)) return fail("receive");

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail("status");
    }
    httpResponse response{static_cast<int>(status), {}};
    // Once the head is here, a failure or the time limit only ends the body.
    while (r.readBody && response.body.size() < r.maxBody && !deadline.passed()) {
        char buffer[16384];
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof(buffer), r.maxBody - response.body.size()));
        DWORD got = 0;
        DWORD receive = static_cast<DWORD>(deadline.left());
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, sizeof(receive));
        if (!WinHttpReadData(request, buffer, want, &got) || got == 0) break;
        response.body.append(buffer, got);
    }
    deadline.finish();
    return response;
}

}  // namespace orsan::platform
