/*
 * Turns one mount-table entry into the description of a mount, without mounting anything itself.
 * The option texts are cut into words at the commas; the mount options give the flags for both
 * kinds of request, and a remount also sorts the super options into flags and filesystem data.
 * Flags pass through one duplicate check, since a word such as "ro" can stand in both option
 * texts.
 */
#include "platform/mount_request.h"

#include <algorithm>
#include <string_view>

namespace ovl::platform {
namespace {

std::vector<std::string> splitOptions(std::string_view text) {
    std::vector<std::string> words;
    // Empty words are dropped, so "ro,,nodev," gives "ro" and "nodev".
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto word = text.substr(0, comma);
        if (!word.empty()) words.emplace_back(word);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return words;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

void addFlag(std::vector<std::string>& flags, const std::string& word) {
    if (!contains(flags, word)) flags.push_back(word);
}

// The words of the mount options that are per-mount flags ("rw" is the absence of "ro").
std::vector<std::string> mountFlags(const MountEntry& entry) {
    static const std::string_view perMount[] = {"ro",      "nosuid",     "nodev",    "noexec",
                                                "noatime", "nodiratime", "relatime", "nosymfollow"};
    std::vector<std::string> flags;
    const auto words = splitOptions(entry.mountOptions);
    for (const auto& word : words) {
        if (std::find(std::begin(perMount), std::end(perMount), word) != std::end(perMount)) addFlag(flags, word);
    }
    // "rw,nodev" gives "nodev" and "strictatime", while "rw,relatime" gives just "relatime";
    // "nodiratime" on its own does not keep strictatime out.
    if (!contains(words, "noatime") && !contains(words, "relatime")) addFlag(flags, "strictatime");
    return flags;
}

}  // namespace

MountRequest remountRequest(const MountEntry& entry, const std::string& source) {
    static const std::string_view superblockFlags[] = {"ro", "sync", "dirsync", "mand", "lazytime"};
    MountRequest request;
    request.source = source.empty() ? entry.source : source;
    request.target = entry.mountPoint;
    request.fsType = entry.fsType;
    request.flags = mountFlags(entry);
    for (const auto& word : splitOptions(entry.superOptions)) {
        // "rw" has no flag and must not fall through into the data: "rw,sync,errors=continue"
        // gives the flag "sync" and the data "errors=continue".
        if (word == "rw") continue;
        if (std::find(std::begin(superblockFlags), std::end(superblockFlags), word) != std::end(superblockFlags)) {
            addFlag(request.flags, word);
            continue;
        }
        if (!request.data.empty()) request.data += ',';
        request.data += word;
    }
    return request;
}

MountRequest bindRequest(const MountEntry& entry, const std::string& from) {
    MountRequest request;
    request.source = from;
    request.target = entry.mountPoint;
    // The super options play no part here: a bind shows a filesystem that is already mounted with
    // them.
    request.flags = mountFlags(entry);
    request.bind = true;
    return request;
}

}  // namespace ovl::platform
