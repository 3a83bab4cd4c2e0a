#include "platform/process_id.h"

#include <unistd.h>

namespace ovl::platform {

int currentProcessId() { return static_cast<int>(getpid()); }

}  // namespace ovl::platform
