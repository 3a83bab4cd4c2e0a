/*
 * Checks the way from an update service's answer to the result shown to the user, with literal
 * text in place of a live feed. Version comparison and the two JSON lookups are tested alone
 * first, then whole manifests, then prepared HTTP responses; the last two both end in an
 * `UpdateCheckResult`. The closing tests pass addresses that are turned down for their scheme or
 * cannot be split. Each test loops over a list of cases, so a further rule is usually one more
 * row.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include "test_support/error_text.h"
#include "update/update_manifest.h"
#include "update/version_compare.h"

namespace ovl::update {
namespace {

TEST(CompareVersions, OrdersDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"2.1.10", "2.1.1", 1},
        {"2.1", "2.1.1", -1},
        {"2.1.0", "2.1", 0},
        {"2.1.1.1", "2.1.1", 1},
        {"2.1.1.0.5", "2.1.1", 0},
        {"v3.0", "2.1.1", -1},
        {"2.2-beta", "2.1.1", 1},
        {"2.2-beta.9", "2.2", 0},
        {"", "0", 0},
        {"99999999999", "2147483647", 0},
        {"2147483646", "99999999999", -1},
        {"1..5", "1.0.5", 0},
        {"2.1.1", "2.1.1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped call must give the negated order, which catches a comparison that treats its
        // two sides differently.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(JsonStringField, FindsTheQuotedKeyAndDecodesItsFewEscapes) {
    struct Case {
        const char* document;
        const char* key;
        const char* value;
    } cases[] = {
        {R"({"version": "2.2.0"})", "version", "2.2.0"},
        {R"({"version":"2.2.0"})", "version", "2.2.0"},
        {"{\"version\" :\n\t \"x\"}", "version", "x"},
        {R"({"summary": "say \"hi\"\\now\/then\n\tend"})", "summary", "say \"hi\"\\now/then\n\tend"},
        {R"({"summary": "caf\u00e9"})", "summary", "cafu00e9"},
        {R"({"summary": "open)", "summary", "open"},
        {R"({"summary": "tail\)", "summary", "tail\\"},
        {R"({"version": 3})", "version", ""},
        {R"({"version"})", "version", ""},
        {R"({"other": 1})", "version", ""},
        // The first occurrence decides, wherever it stands.
        {R"({"old": {"version": "0"}, "version": "1"})", "version", "0"},
        {R"({"note": "version", "count": 2, "version": "1"})", "version", ""},
        {R"({"note": "see \"version\"", "version": "1"})", "version", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonStringField(c.document, c.key), c.value) << c.document;
}

// Only the start of the word is compared, so `trueish` counts as true. Two blanks or a tab after
// the colon give false.
TEST(JsonTrueField, IsTrueOnlyForTheBareWordAfterAtMostOneBlank) {
    struct Case {
        const char* document;
        bool value;
    } cases[] = {
        {R"({"critical": true})", true},         {R"({"critical":true})", true},     {R"({"critical":  true})", false},
        {R"({"critical":	true})", false}, {R"({"critical": "true"})", false}, {R"({"critical": false})", false},
        {R"({"critical": trueish})", true},      {R"({"other": true})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonTrueField(c.document, "critical"), c.value) << c.document;
}

TEST(ParseUpdateManifest, ReadsTheFieldsAndComparesTheVersion) {
    const std::string body =
        R"({"product": "Ostrandvale", "version": "2.1.10", "released": "2025-01-02",)"
        R"( "summary": "Fixes.", "releases_url": "https://ostrandvale.invalid/releases", "critical": true})";
    const UpdateCheckResult newer = parseUpdateManifest(body, "2.1.1");
    EXPECT_EQ(newer.status, kUpdateAvailable);
    EXPECT_EQ(newer.currentVersion, "2.1.1");
    EXPECT_EQ(newer.latestVersion, "2.1.10");
    EXPECT_EQ(newer.released, "2025-01-02");
    EXPECT_EQ(newer.summary, "Fixes.");
    EXPECT_EQ(newer.releasesUrl, "https://ostrandvale.invalid/releases");
    EXPECT_TRUE(newer.critical);
    EXPECT_EQ(newer.detail, "");
    // A running version equal to the manifest's, or above it as 3 is above 2.1.10, is up to date.
    EXPECT_EQ(parseUpdateManifest(body, "2.1.10").status, kUpToDate);
    EXPECT_EQ(parseUpdateManifest(body, "3").status, kUpToDate);

    struct Case {
        const char* body;
        const char* detail;
    } failures[] = {
        {R"({"product": "ostrandvale", "version": "9"})",
         "The update manifest did not look like an Ostrandvale manifest."},
        {R"({"version": "9"})", "The update manifest did not look like an Ostrandvale manifest."},
        {R"({"product": "Ostrandvale"})", "The update manifest did not contain a version."},
        {R"({"product": "Ostrandvale", "version": ""})", "The update manifest did not contain a version."},
    };
    // The product name is matched with its case, so `ostrandvale` is refused like a missing one.
    // An empty version is reported like an absent one. A refused manifest leaves `currentVersion`
    // empty although 2.1.1 was passed in.
    for (const Case& c : failures) {
        const UpdateCheckResult result = parseUpdateManifest(c.body, "2.1.1");
        EXPECT_EQ(result.status, kUpdateUnavailable) << c.body;
        EXPECT_EQ(result.detail, c.detail) << c.body;
        EXPECT_EQ(result.currentVersion, "") << c.body;
    }
}

// Kinds 1 to 6 are transport failures with fixed wording, and only kind 3 names the host. With
// kind 0 the status and body decide: 404 fails even with a body, while status 0 with a good
// manifest is accepted.
TEST(UpdateResultFromResponse, WordsEveryFailure) {
    struct Case {
        int kind;
        int status;
        const char* body;
        const char* detail;
    } cases[] = {
        {1, 0, "", "Could not interpret the update address."},
        {2, 0, "", "Could not start a network session."},
        {3, 0, "", "Could not reach feed.example."},
        {4, 0, "", "Could not prepare the update request."},
        {5, 0, "",
         "Could not contact the update service. If this computer is offline that is expected, and "
         "nothing is wrong with your archives."},
        {6, 0, "", "The update manifest was unexpectedly large."},
        {0, 404, "{}", "The update service returned status 404."},
        {0, 200, "", "The update service returned nothing."},
        {0, 0, "", "The update service returned nothing."},
        {0, 0, R"({"product": "Ostrandvale", "version": "1"})", ""},
    };
    for (const Case& c : cases) {
        platform::HttpResponse response = platform::makeHttpFailure(c.kind, "feed.example", "text");
        response.status = c.status;
        response.body = c.body;
        const UpdateCheckResult result = updateResultFromResponse(response, "2.1.1");
        EXPECT_EQ(result.detail, c.detail) << c.kind << " " << c.status;
        // `*c.detail` is the first character, zero for an empty text, so a row without a message
        // expects success; its version 1 is older than 2.1.1, hence up to date.
        EXPECT_EQ(result.status, *c.detail ? kUpdateUnavailable : kUpToDate);
    }
}

TEST(CheckForUpdates, RefusesAnythingButHttps) {
    for (const char* address :
         {"http://ostrandvale.invalid/updates.json", "HTTPS://ostrandvale.invalid/", "https:/", "", "ftp://x/"}) {
        EXPECT_EQ(test::errorOf([&] { checkForUpdates(address); }), "update manifest URL must be https") << address;
        EXPECT_EQ(test::errorOf([&] { platform::httpsRequest(address, {}); }), "request URL must be https") << address;
    }
}

// These addresses pass the scheme check, so the failure comes back in the response's kind instead
// of as an exception. The rows have an empty host, a host of 256 characters and a host with a
// blank.
TEST(HttpsRequest, AnAddressThatCannotBeSplitHasNoHost) {
    for (const std::string& address :
         {std::string("https://"), "https://" + std::string(256, 'a') + "/x", std::string("https://a b/")}) {
        const platform::HttpResponse response = platform::httpsRequest(address, {});
        EXPECT_EQ(response.kind, platform::kHttpBadAddress) << address;
        EXPECT_EQ(response.host, "") << address;
    }
}

}  // namespace
}  // namespace ovl::update
