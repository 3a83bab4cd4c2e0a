/*
 * Sends one HTTPS request through libcurl and returns either the response or a failure kind with
 * its text. httpsRequest checks and splits the address, hands the parsed form to a fresh session,
 * lets prepareRequest set the options, and runs the transfer while appendBody collects the body in
 * a BodySink. Redirects are not followed and HTTP error statuses are not failures: a 302 or a 404
 * comes back as an ordinary response with its status and body.
 */
#include "platform/https_request.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/tool_error.h"

namespace ovl::platform {
namespace {

// The largest host name and path the address may carry.
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxPathBytes = 1023;

struct EasyCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCloser {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct HeaderListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// One part of a split address; false when the part is missing.
bool urlPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
    char* raw = nullptr;
    // libcurl allocates the text it returns; the CurlText below frees it with curl_free once it
    // has been copied.
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return false;
    const CurlText text(raw);
    out = text.get();
    return true;
}

struct BodySink {
    std::string body;
    std::uint64_t limit = 0;
    bool overLimit = false;
};

// Refuses the piece that would take the body past the limit, which makes the transfer fail
// before more than the limit is ever held.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<BodySink*>(context);
    const std::size_t length = size * count;
    // With a limit of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3 is refused.
    // Returning less than the piece's length makes libcurl stop, and the flag tells httpsRequest
    // why.
    if (sink->body.size() + static_cast<std::uint64_t>(length) > sink->limit) {
        sink->overLimit = true;
        return 0;
    }
    sink->body.append(data, length);
    return length;
}

// call_once makes simultaneous first requests wait until the library's global set-up has finished.
void startLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errorText(CURLcode code, const char* detail) {
    if (detail != nullptr && detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

// Rounds up, so 1500 ms gives 2 seconds and 1 ms gives 1; rounding down would turn a short limit
// into 0, which means no limit. The sum is made in 64 bits so that adding 999 cannot wrap.
long secondsCeiling(std::uint32_t milliseconds) {
    return static_cast<long>((static_cast<std::uint64_t>(milliseconds) + 999) / 1000);
}

// Every option that shapes the request; the first failure's code, or CURLE_OK.
CURLcode prepareRequest(CURL* easy, const HttpRequest& request, curl_slist* headers, BodySink& sink,
                        char* errorBuffer) {
    const std::uint64_t total =
        static_cast<std::uint64_t>(request.connectTimeLimitMs) + request.sendTimeLimitMs + request.receiveTimeLimitMs;
    const long silence = secondsCeiling(request.receiveTimeLimitMs);
    CURLcode code = CURLE_OK;
    // After the first failure the remaining calls do nothing, so `code` keeps the error that came
    // first.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && caFile[0] != '\0') {
        set(CURLOPT_CAINFO, caFile);
    }
    set(CURLOPT_USERAGENT, "Ostrandvale");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeLimitMs));
    // One limit covers the whole transfer: 5000, 10000 and 30000 ms add up to 45000. When all
    // three are zero, no overall limit is set.
    if (total > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(total));
    // Ends a transfer that stays below one byte per second for the receive limit, well before the
    // overall limit may run out.
    if (silence > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, silence);
    }
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.responseByteLimit));
    set(CURLOPT_WRITEFUNCTION, appendBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The size must be set before the body, because libcurl copies that many bytes at once.
    // Without it the body would be measured as a C string and cut at its first zero byte.
    if (!request.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    // libcurl keeps only a pointer to this list, so the caller must hold it until the transfer is
    // over.
    if (headers != nullptr) set(CURLOPT_HTTPHEADER, headers);
    return code;
}

}  // namespace

HttpResponse makeHttpFailure(int kind, const std::string& host, const std::string& systemText) {
    HttpResponse response;
    response.kind = kind;
    response.host = host;
    response.systemText = systemText;
    return response;
}

HttpResponse httpsRequest(const std::string& address, const HttpRequest& request) {
    if (address.rfind("https://", 0) != 0) {
        throw ToolError("request URL must be https");
    }
    startLibraryOnce();

    const std::unique_ptr<CURLU, UrlCloser> url(curl_url());
    if (!url) return makeHttpFailure(kHttpBadAddress, {}, {});
    std::string host;
    std::string path;
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
        !urlPart(url.get(), CURLUPART_HOST, 0, host) || host.empty() || host.size() > kMaxHostBytes ||
        !urlPart(url.get(), CURLUPART_PATH, 0, path) || path.size() > kMaxPathBytes) {
        return makeHttpFailure(kHttpBadAddress, {}, {});
    }

    const std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
    if (!easy) return makeHttpFailure(kHttpSessionFailed, host, "could not start a libcurl session");
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The session uses the handle that was just checked instead of parsing the address again.
    // libcurl does not copy it, so `url` is declared before `easy` and outlives it.
    CURLcode code = curl_easy_setopt(easy.get(), CURLOPT_CURLU, url.get());
    if (code != CURLE_OK) return makeHttpFailure(kHttpConnectionFailed, host, errorText(code, nullptr));

    std::unique_ptr<curl_slist, HeaderListCloser> headers;
    if (!request.contentType.empty()) {
        const std::string line = "Content-Type: " + request.contentType;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
        if (!headers) return makeHttpFailure(kHttpRequestFailed, host, "out of memory for the request headers");
    }
    BodySink sink;
    sink.limit = request.responseByteLimit;
    code = prepareRequest(easy.get(), request, headers.get(), sink, errorBuffer);
    if (code != CURLE_OK) return makeHttpFailure(kHttpRequestFailed, host, errorText(code, errorBuffer));

    code = curl_easy_perform(easy.get());
    // Tested before the general failure below, since a piece refused by appendBody ends the
    // transfer as a plain write error. The second code covers a length announced above the limit,
    // where libcurl stops by itself.
    if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED) return makeHttpFailure(kHttpBodyTooLarge, host, {});
    // A body cut short (the connection dropped before the length the server announced) fails
    // here too: half a manifest is not a manifest.
    if (code != CURLE_OK) return makeHttpFailure(kHttpExchangeFailed, host, errorText(code, errorBuffer));

    HttpResponse response;
    response.host = host;
    long status = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 && status <= 999) {
        response.status = static_cast<int>(status);
    }
    response.body = std::move(sink.body);
    return response;
}

}  // namespace ovl::platform
