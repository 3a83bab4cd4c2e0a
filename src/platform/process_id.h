// The id of the running process.
#pragma once

namespace ovl::platform {

// The process id, a positive decimal number in names of per-process files.
int currentProcessId();

}  // namespace ovl::platform
