// Whose rights the external recovery engine runs with. The engine is another program, which
// follows whatever links stand in the folders it is handed, also ones swapped in while it runs:
// run as another account, it runs only where that account alone may write, and never with more
// rights than that account has.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_ownership.h"

namespace ovl::integrity {

// A folder the engine works in (the set's, the chunk's), as it was opened for it.
struct EngineFolder {
    std::filesystem::path path;
    platform::FileOwnership ownership;
};

struct EngineAccount {
    bool asOwner = false;  // a root run drops to the folders' owner
    unsigned owner = 0;
    std::string refusal;  // not empty: the engine is not run, for this reason
};

// For a run by `caller` (an effective user id): refused when the folders belong to different
// accounts; otherwise root runs it as their owner, refused when a folder lets its group or others
// write in it, and any other caller (or root on root's folders) as itself when the folders are
// its own or root's, and is refused when they are another account's.
EngineAccount chooseEngineAccount(unsigned caller, const std::vector<EngineFolder>& folders);

}  // namespace ovl::integrity
