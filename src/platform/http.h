#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

// The HTTP client: libcurl on POSIX, WinHTTP on Windows. Certificates are verified
// against the system's trust store; there is no way to switch that off.
namespace orsan::platform {

struct httpOptions {
    // The whole request: connecting, TLS handshake, sending, redirects, the answer's head
    // and reading the body.
    std::chrono::milliseconds timeout{10000};
    // Empty: no proxy at all (neither system settings nor environment variables).
    // Otherwise one HTTP proxy, "http://host:port", reached with CONNECT for HTTPS.
    std::string proxy;
    bool keepAlive = true;
};

struct httpResponse {
    int status = 0;
    std::string body;
};

// One client per call site; requests follow redirects by the usual rules (at most 10)
// and count the final answer. A request to an https address follows redirects to https
// addresses only; one to another scheme fails the request.
class HttpClient {
public:
    explicit HttpClient(httpOptions options) : options_(std::move(options)) {}

    // The body is read up to maxBody bytes; the rest is not read. A failure while reading
    // the body keeps what arrived. A failure before the answer's head is an error.
    Result<httpResponse> get(const std::string& url, std::size_t maxBody);
    Result<httpResponse> post(const std::string& url, const std::string& contentType, const std::string& body,
                              std::size_t maxBody);
    // Status only: the body is closed unread.
    Result<int> status(const std::string& url);

private:
    struct request {
        const char* method;
        const std::string& url;
        const std::string* contentType;
        const std::string* body;
        std::size_t maxBody;
        bool readBody;
    };
    Result<httpResponse> perform(const request& r);

    httpOptions options_;
};

}  // namespace orsan::platform
