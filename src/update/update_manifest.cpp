/*
 * Reads the update manifest with a separate text search for each field. valueStart finds where a
 * value begins, jsonStringField and jsonTrueField interpret what stands there, and
 * parseUpdateManifest combines their answers into a result. Every search restarts at the top of
 * the document, so the order of the fields does not matter.
 */
#include "update/update_manifest.h"

#include "update/version_compare.h"

namespace ovl::update {
namespace {

// The position just past the colon that follows the first occurrence of the quoted key.
std::size_t valueStart(std::string_view document, std::string_view key) {
    // The quotes are part of the needle, so looking for "version" does not stop at a longer key
    // such as "min_version".
    std::string needle;
    needle.reserve(key.size() + 2);
    needle += '"';
    needle += key;
    needle += '"';
    const std::size_t at = document.find(needle);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t colon = document.find(':', at + needle.size());
    if (colon == std::string_view::npos) return std::string_view::npos;
    return colon + 1;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Only detail needs filling in, because a new result already has the status kUpdateUnavailable.
UpdateCheckResult updateCheckFailure(const std::string& detail) {
    UpdateCheckResult result;
    result.detail = detail;
    return result;
}

std::string jsonStringField(std::string_view document, std::string_view key) {
    std::size_t at = valueStart(document, key);
    if (at == std::string_view::npos) return {};
    while (at < document.size() && isJsonBlank(document[at])) ++at;
    if (at >= document.size() || document[at] != '"') return {};
    std::string text;
    // Starts just past the opening quote and stops at the first unescaped one; if the document
    // ends before that, the text gathered so far is returned.
    for (++at; at < document.size(); ++at) {
        const char c = document[at];
        if (c == '"') break;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (at + 1 >= document.size()) {
            text += c;  // a backslash that ends the document stays
            break;
        }
        const char escaped = document[++at];
        switch (escaped) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            default:
                text += escaped;
                break;  // \" \/ \\ and, unchanged, the rest (\u stays text)
        }
    }
    return text;
}

bool jsonTrueField(std::string_view document, std::string_view key) {
    const std::size_t at = valueStart(document, key);
    if (at == std::string_view::npos) return false;
    // valueStart returns at most document.size(), which substr accepts, so a colon that ends the
    // document gives an empty rest and the answer false.
    const std::string_view rest = document.substr(at);
    return rest.starts_with(" true") || rest.starts_with("true");
}

UpdateCheckResult parseUpdateManifest(std::string_view body, const std::string& currentVersion) {
    if (jsonStringField(body, "product") != "Ostrandvale") {
        return updateCheckFailure("The update manifest did not look like an Ostrandvale manifest.");
    }
    UpdateCheckResult result;
    result.latestVersion = jsonStringField(body, "version");
    if (result.latestVersion.empty()) return updateCheckFailure("The update manifest did not contain a version.");
    result.released = jsonStringField(body, "released");
    result.summary = jsonStringField(body, "summary");
    result.releasesUrl = jsonStringField(body, "releases_url");
    result.critical = jsonTrueField(body, "critical");
    result.currentVersion = currentVersion;
    // Set only after the product and version checks have passed. An equal or older feed version
    // counts as up to date.
    result.status = compareVersions(result.latestVersion, currentVersion) > 0 ? kUpdateAvailable : kUpToDate;
    return result;
}

}  // namespace ovl::update
