// One check of the update feed: fetches the manifest over HTTPS and compares its version with
// this program's. It only reports; nothing is downloaded or changed.
#pragma once

#include <string>

#include "platform/https_request.h"
#include "update/update_manifest.h"

namespace ovl::update {

inline constexpr const char* kUpdateManifestAddress = "https://ostrandvale.invalid/updates.json";
inline constexpr const char* kCurrentVersion = OVL_VERSION;
// The largest manifest accepted, and the limit of each of resolving, connecting, sending and
// receiving.
inline constexpr std::uint64_t kManifestByteLimit = 65536;
inline constexpr std::uint32_t kUpdateTimeLimitMs = 5000;

// What an exchange says: a failure sentence for each failure kind and unexpected status, else
// the manifest read against `currentVersion`.
UpdateCheckResult updateResultFromResponse(const platform::HttpResponse& response, const std::string& currentVersion);

// Throws ToolError "update manifest URL must be https"; every other failure is a result with
// status kUpdateUnavailable.
UpdateCheckResult checkForUpdates(const std::string& address);

}  // namespace ovl::update
