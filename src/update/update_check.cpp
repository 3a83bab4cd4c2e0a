/*
 * Turns one HTTPS exchange into an UpdateCheckResult. checkForUpdates builds the request and hands
 * whatever comes back to updateResultFromResponse, which rules out transport failures first, then
 * an unexpected status, then an empty body, and leaves the text itself to parseUpdateManifest.
 * Because that second step takes a finished response, it can be exercised without a network.
 */
#include "update/update_check.h"

#include "base/tool_error.h"

namespace ovl::update {

UpdateCheckResult updateResultFromResponse(const platform::HttpResponse& response, const std::string& currentVersion) {
    switch (response.kind) {
        case platform::kHttpCompleted:
            break;
        case platform::kHttpBadAddress:
            return updateCheckFailure("Could not interpret the update address.");
        case platform::kHttpSessionFailed:
            return updateCheckFailure("Could not start a network session.");
        case platform::kHttpConnectionFailed:
            return updateCheckFailure("Could not reach " + response.host + ".");
        case platform::kHttpRequestFailed:
            return updateCheckFailure("Could not prepare the update request.");
        case platform::kHttpBodyTooLarge:
            return updateCheckFailure("The update manifest was unexpectedly large.");
        default:
            return updateCheckFailure(
                "Could not contact the update service. If this computer is offline that is expected, and "
                "nothing is wrong with your archives.");
    }
    // A status of 0 means it could not be read; the body then decides.
    if (response.status != 0 && response.status != 200) {
        return updateCheckFailure("The update service returned status " + std::to_string(response.status) + ".");
    }
    // Tested after the status, so an empty 404 reply is reported as status 404 and not as an empty
    // answer.
    if (response.body.empty()) return updateCheckFailure("The update service returned nothing.");
    return parseUpdateManifest(response.body, currentVersion);
}

UpdateCheckResult checkForUpdates(const std::string& address) {
    if (address.rfind("https://", 0) != 0) throw ToolError("update manifest URL must be https");
    platform::HttpRequest request;
    request.method = "GET";
    request.responseByteLimit = kManifestByteLimit;
    request.connectTimeLimitMs = kUpdateTimeLimitMs;
    request.sendTimeLimitMs = kUpdateTimeLimitMs;
    request.receiveTimeLimitMs = kUpdateTimeLimitMs;
    return updateResultFromResponse(platform::httpsRequest(address, request), kCurrentVersion);
}

}  // namespace ovl::update
