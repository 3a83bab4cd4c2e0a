/*
 * Builds the message for a failed OpenSSL call from the calling thread's error queue and leaves
 * that queue empty, so that old entries do not colour the next message.
 */
#include "platform/openssl_failure.h"

#include <openssl/err.h>

#include <cstdio>

namespace ovl::platform {

std::string describeOpenSslFailure(std::string_view operation, std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    std::string text(operation);
    if (code == 0) {
        text += " failed: ";
        text += fallback;
        return text;
    }
    char number[32];
    // At least eight hex digits, padded with zeros: 0xA000086 is written as "0x0A000086".
    std::snprintf(number, sizeof number, "0x%08lX", code);
    text += " failed (OpenSSL error ";
    text += number;
    text += ")";
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    // The library may know no text for the reason; its own one-line summary of the code is used
    // then.
    if (reason != nullptr) {
        text += ": ";
        if (library != nullptr) {
            text += library;
            text += ": ";
        }
        text += reason;
    } else {
        char whole[256];
        ERR_error_string_n(code, whole, sizeof whole);
        text += ": ";
        text += whole;
    }
    ERR_clear_error();
    return text;
}

void clearOpenSslErrors() { ERR_clear_error(); }

}  // namespace ovl::platform
