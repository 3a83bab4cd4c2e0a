// The update feed's small manifest and what a check makes of it. The manifest is not parsed as
// JSON: each field is found by a text search for its quoted key, so any document the feed may
// grow into still yields the few fields read here.
#pragma once

#include <string>
#include <string_view>

namespace ovl::update {

enum UpdateStatus : int {
    kUpToDate = 0,
    kUpdateAvailable = 1,
    kUpdateUnavailable = 2,  // the check failed; detail says why
};

struct UpdateCheckResult {
    int status = kUpdateUnavailable;
    std::string currentVersion;  // set only when the manifest was read
    std::string latestVersion;
    std::string released;
    std::string summary;
    std::string releasesUrl;
    bool critical = false;
    std::string detail;  // a sentence for people when the check failed
};

UpdateCheckResult updateCheckFailure(const std::string& detail);

// The product must be exactly "Ostrandvale" and the version not empty; otherwise a failed
// result saying so.
UpdateCheckResult parseUpdateManifest(std::string_view body, const std::string& currentVersion);

// The string value after the first occurrence of the quoted key and its colon, with \" \/ \\ \n
// \t decoded and any other escaped character kept alone; empty when absent or not a string.
std::string jsonStringField(std::string_view document, std::string_view key);

// True when the first occurrence of the quoted key is followed by ": true" or ":true".
bool jsonTrueField(std::string_view document, std::string_view key);

}  // namespace ovl::update
