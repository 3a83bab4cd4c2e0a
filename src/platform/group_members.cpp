#include "platform/group_members.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace ovl::platform {
namespace {

// The enumeration of the account database has one position for the whole process.
std::mutex enumerationGuard;

std::size_t bufferSize(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

void addOnce(std::vector<unsigned>& accounts, unsigned account) {
    if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
}

}  // namespace

int groupMemberAccounts(unsigned group, std::vector<unsigned>& accounts) {
    accounts.clear();
    struct group entry {};
    struct group* found = nullptr;
    std::string buffer(bufferSize(_SC_GETGR_R_SIZE_MAX), '\0');
    int error = 0;
    while ((error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0) return error;
    if (found == nullptr) return ENOENT;
    std::string accountBuffer(bufferSize(_SC_GETPW_R_SIZE_MAX), '\0');
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        struct passwd account {};
        struct passwd* known = nullptr;
        while ((error = ::getpwnam_r(*member, &account, accountBuffer.data(), accountBuffer.size(), &known)) ==
               ERANGE) {
            accountBuffer.resize(accountBuffer.size() * 2);
        }
        if (error != 0) return error;
        // A member the account database does not know cannot log in: no account to name.
        if (known != nullptr) addOnce(accounts, static_cast<unsigned>(account.pw_uid));
    }
    const std::lock_guard<std::mutex> lock(enumerationGuard);
    ::setpwent();
    for (;;) {
        struct passwd account {};
        struct passwd* next = nullptr;
        error = ::getpwent_r(&account, accountBuffer.data(), accountBuffer.size(), &next);
        if (error == ERANGE) {
            accountBuffer.resize(accountBuffer.size() * 2);
            continue;
        }
        if (error != 0 || next == nullptr) break;
        if (account.pw_gid == group) addOnce(accounts, static_cast<unsigned>(account.pw_uid));
    }
    ::endpwent();
    // The end of the database reads as ENOENT; anything else is a failed lookup.
    return error == 0 || error == ENOENT ? 0 : error;
}

}  // namespace ovl::platform
