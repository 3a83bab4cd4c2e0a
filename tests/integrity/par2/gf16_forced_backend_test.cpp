// The PAR2 tests also run with each field backend forced through gf16BackendVariable (see
// tests/CMakeLists.txt). A forced backend this processor lacks skips every test, saying which,
// instead of failing each with the refusal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tool_error.h"
#include "integrity/par2/gf16_backend.h"

namespace ovl::integrity::par2 {
namespace {

class ForcedBackendCheck : public ::testing::Environment {
public:
    void SetUp() override {
        const char* forced = std::getenv(gf16BackendVariable);
        if (forced == nullptr || forced[0] == '\0') return;
        try {
            if (!gf16BackendSupported(chooseGf16Backend(forced))) {
                GTEST_SKIP() << "skipped: this processor lacks the forced field backend " << forced;
            }
        } catch (const ToolError& e) {
            FAIL() << e.what();
        }
    }
};

[[maybe_unused]] ::testing::Environment* const forcedBackendCheck =
    ::testing::AddGlobalTestEnvironment(new ForcedBackendCheck);

}  // namespace
}  // namespace ovl::integrity::par2
