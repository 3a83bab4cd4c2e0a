// The sentence for a failed OpenSSL call in the signing texts, in the shape of the system
// failures: "<operation> failed (OpenSSL error 0xXXXXXXXX): <library>: <reason>".
#pragma once

#include <string>
#include <string_view>

namespace ovl::platform {

// Takes the oldest error queued by the library and clears the queue. When nothing is queued the
// text is "<operation> failed: " + `fallback`.
std::string describeOpenSslFailure(std::string_view operation,
                                   std::string_view fallback = "the library gave no reason");

// Drops whatever the library queued (after an expected failure, such as a key that does not fit).
void clearOpenSslErrors();

}  // namespace ovl::platform
