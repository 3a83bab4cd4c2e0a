// One synchronous HTTPS exchange through libcurl: https only, the peer's certificate and name
// verified, the proxy taken from the environment, the body bounded by a byte limit. Network
// failures come back as a failure kind with the host and the library's error text, so that the
// caller words its own message.
#pragma once

#include <cstdint>
#include <string>

namespace ovl::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string body;
    std::string contentType;  // sent as "Content-Type: ..." when not empty
    std::uint64_t responseByteLimit = 0;
    std::uint32_t connectTimeLimitMs = 0;  // resolving the host and connecting
    std::uint32_t sendTimeLimitMs = 0;
    std::uint32_t receiveTimeLimitMs = 0;  // the longest silence while waiting for the answer
};

// Failure kinds of HttpResponse::kind.
enum HttpFailureKind : int {
    kHttpCompleted = 0,
    kHttpBadAddress = 1,        // the address could not be split into host, port and path
    kHttpSessionFailed = 2,     // the library could not start a session
    kHttpConnectionFailed = 3,  // the session would not take the host and port
    kHttpRequestFailed = 4,     // the request could not be prepared
    kHttpExchangeFailed = 5,    // connecting, sending, receiving or the TLS check failed, or the body was cut short
    kHttpBodyTooLarge = 6,      // the body would pass the response byte limit
};

struct HttpResponse {
    int kind = kHttpCompleted;
    int status = 0;          // 0 when the exchange failed or no status was read
    std::string body;        // empty unless kind is kHttpCompleted
    std::string host;        // empty for kHttpBadAddress
    std::string systemText;  // the library's error text for kinds 2 to 5
};

HttpResponse makeHttpFailure(int kind, const std::string& host, const std::string& systemText);

// Throws ToolError "request URL must be https" unless the address starts with "https://" (in
// lower case) and has more after it. A trusted-CA file named by SSL_CERT_FILE replaces the
// system's store of authorities; verification itself is never turned off.
HttpResponse httpsRequest(const std::string& address, const HttpRequest& request);

}  // namespace ovl::platform
