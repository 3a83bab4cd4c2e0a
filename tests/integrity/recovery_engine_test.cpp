/*
 * Checks how the choice of recovery engine is stored, announced and described. The choice is state
 * shared by the whole process: resolveRecoveryEngine sets it, and the other calls read it back. A
 * refused path must leave the earlier choice standing, and an empty one returns to the built-in
 * engine.
 */
#include "integrity/recovery_engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/tool_error.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity {
namespace {

TEST(RecoveryEngine, BuiltInUnlessAFileIsNamed) {
    resolveRecoveryEngine("");
    auto info = describeRecoveryEngine();
    EXPECT_TRUE(info.path.empty());
    EXPECT_EQ(info.authenticode, "built-in");
    EXPECT_TRUE(info.attested);
    EXPECT_FALSE(info.user_override);
    EXPECT_EQ(info.detail,
              "Ostrandvale's own PAR2 engine, version 2.1.1. No external recovery "
              "executable is used or required.");

    test::TempDir tmp;
    const auto engine = tmp.path() / "par2";
    std::ofstream(engine) << "#!/bin/sh\n";
    // The first capture shows that choosing a file prints nothing, the second holds what the
    // announcement prints; one capture over both calls could not tell which of them wrote the
    // warning.
    testing::internal::CaptureStderr();
    resolveRecoveryEngine(engine.string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The warning waits for the announcement, which comes after the run's first event.
    testing::internal::CaptureStderr();
    announceRecoveryEngine();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARN  Using an UNATTESTED external recovery engine: " + engine.string()), std::string::npos);
    info = describeRecoveryEngine();
    EXPECT_EQ(info.path, engine);
    EXPECT_EQ(info.authenticode, "unattested");
    EXPECT_FALSE(info.attested);
    EXPECT_TRUE(info.user_override);
    EXPECT_TRUE(info.sha256.empty());

    // A folder or a missing path is refused and leaves the engine as it was.
    for (const auto& bad : {tmp.path(), tmp.path() / "missing"}) {
        try {
            resolveRecoveryEngine(bad.string());
            // Reached just when the bad path was accepted; FAIL records that and returns from the
            // test.
            FAIL();
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), "--recovery-engine is not a file: " + bad.string());
        }
    }
    EXPECT_EQ(recoveryEnginePath(), engine);
    // Puts the process back on the built-in engine, because tmp deletes the named file at the end
    // and later tests in the same process would still see its path.
    resolveRecoveryEngine("");
    EXPECT_TRUE(recoveryEnginePath().empty());
}

}  // namespace
}  // namespace ovl::integrity
