#include "integrity/recovery_engine_account.h"

#include "core/paths.h"

namespace ovl::integrity {
namespace {

constexpr unsigned kOthersWrite = 0022;  // group and others; an access list shows in the group bits

EngineAccount refused(std::string reason) {
    EngineAccount account;
    account.refusal = std::move(reason);
    return account;
}

}  // namespace

EngineAccount chooseEngineAccount(unsigned caller, const std::vector<EngineFolder>& folders) {
    if (folders.empty()) return {};
    const EngineFolder& first = folders.front();
    for (const EngineFolder& folder : folders) {
        if (folder.ownership.owner != first.ownership.owner) {
            return refused(core::pathToUtf8(first.path) + " and " + core::pathToUtf8(folder.path) +
                           " belong to different accounts");
        }
    }
    const unsigned owner = first.ownership.owner;
    EngineAccount account;
    if (caller == 0 && owner != 0) {
        // Run as another account than the program's own, the engine must find nothing there
        // that a third one could have put: an owner's own run works where the owner lets
        // others write, as any program it runs there does.
        for (const EngineFolder& folder : folders) {
            if ((folder.ownership.mode & kOthersWrite) != 0) {
                return refused(core::pathToUtf8(folder.path) + " may be written by accounts other than its owner");
            }
        }
        account.asOwner = true;
        account.owner = owner;
    } else if (caller != 0 && owner != caller && owner != 0) {
        return refused(core::pathToUtf8(first.path) + " belongs to another account (uid " + std::to_string(owner) +
                       "); run the command as that account or as root");
    }
    return account;
}

}  // namespace ovl::integrity
