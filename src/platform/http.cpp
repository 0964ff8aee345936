/*
 * Turns each public call into one request record for perform, which does the transfer.
 */
#include "platform/http.h"

namespace orsan::platform {

Result<httpResponse> HttpClient::get(const std::string& url, std::size_t maxBody) {
    return perform({"GET", url, nullptr, nullptr, maxBody, true});
}

Result<httpResponse> HttpClient::post(const std::string& url, const std::string& contentType,
                                      const std::string& body, std::size_t maxBody) {
    // The record only borrows the caller's strings, so it must not outlive this call.
    return perform({"POST", url, &contentType, &body, maxBody, true});
}

Result<int> HttpClient::status(const std::string& url) {
    // An HTTP error status such as 404 is still a result.
    auto r = perform({"GET", url, nullptr, nullptr, 0, false});
    if (!r) return r.error();
    return r->status;
}

}  // namespace orsan::platform
