// The UDF volumes that tools/make_udf_fixtures.py makes with genisoimage and mkudffs, with what
// 7zz and udfinfo show in them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/external_tools.h"

namespace ovl::test {

inline const char* const kUdfFixtureTools[] = {"genisoimage", "mkudffs", "udfinfo", "7zz"};

// Why the fixtures cannot be made here ("skipped: ..."), or empty.
inline std::string udfFixtureSkipReason() {
    for (const char* tool : kUdfFixtureTools) {
        if (!haveProgram(tool)) return std::string("skipped: ") + tool + " is not installed";
    }
    return {};
}

inline const std::filesystem::path& udfFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_udf_fixtures.py", failure);
    problem = failure;
    return folder;
}

}  // namespace ovl::test

// The fixture folder into `var`; skips the test when the fixtures cannot be made on this machine.
#define OVL_UDF_FIXTURES_OR_SKIP(var)                                                      \
    if (const std::string reason = ::ovl::test::udfFixtureSkipReason(); !reason.empty()) { \
        GTEST_SKIP() << reason;                                                            \
    }                                                                                      \
    std::string problem_##var;                                                             \
    const std::filesystem::path var = ::ovl::test::udfFixtureFolder(problem_##var);        \
    ASSERT_EQ(problem_##var, "")
