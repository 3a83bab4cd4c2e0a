// The system's sentence for an error code, in the form the volume guard writes into its reports:
// "Device or resource busy (errno 16)".
#pragma once

#include <string>

namespace ovl::platform {

// The system's text for the code without trailing line breaks, blanks and full stops, then
// " (errno N)"; only "errno N" when the system has no text for the code.
std::string systemErrorSentence(int code);

}  // namespace ovl::platform
