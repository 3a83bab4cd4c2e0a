#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/tool_error.h"

namespace ovl::platform {
namespace {

TEST(FormatSystemError, NamesTheCodeAndTheSystemText) {
    EXPECT_EQ(formatSystemError(EIO), "errno 5: Input/output error");
    EXPECT_EQ(formatSystemError(EACCES), "errno 13: Permission denied");
    EXPECT_EQ(formatSystemError(987654), "errno 987654");
}

TEST(ThrowSystemError, AppendsTheSuffixInParentheses) {
    try {
        throwSystemError(ENOENT, "open /x");
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "open /x (errno 2: No such file or directory)");
    }
    errno = EBUSY;
    EXPECT_THROW(throwLastSystemError("lock"), ToolError);
}

TEST(ErrorClasses, MapTheCodesCallersBranchOn) {
    for (int code : {ENODEV, ENXIO, ENOMEDIUM, ESHUTDOWN, ENOENT}) EXPECT_TRUE(isDeviceGoneError(code));
    for (int code : {EIO, EBUSY, EACCES, 0}) EXPECT_FALSE(isDeviceGoneError(code));
    EXPECT_TRUE(isBusyError(EBUSY));
    EXPECT_TRUE(isAccessDeniedError(EPERM));
    EXPECT_TRUE(isMediaError(EIO));
    EXPECT_TRUE(isTimeoutError(ETIMEDOUT));
    EXPECT_TRUE(isDiskFullError(ENOSPC));
    EXPECT_TRUE(isUnsupportedError(ENOTTY));
}

}  // namespace
}  // namespace ovl::platform
