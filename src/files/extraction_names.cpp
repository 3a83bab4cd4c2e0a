#include "files/extraction_names.h"

#include <algorithm>

#include "core/digest.h"

namespace ovl::files {
namespace {

// "~" and 16 hex digits of the component's SHA-256, and room for "~" and a counter on a clash.
constexpr std::size_t kDigestDigits = 16;
constexpr std::size_t kSuffixRoom = 1 + kDigestDigits + 8;

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ExtractionNames::ExtractionNames(std::size_t maxNameBytes) : maxNameBytes_(std::max(maxNameBytes, kSuffixRoom + 1)) {}

std::string ExtractionNames::written(const std::string& entryPath) {
    if (const auto found = written_.find(entryPath); found != written_.end()) return found->second;
    const std::size_t slash = entryPath.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : written(entryPath.substr(0, slash));
    const std::string component = slash == std::string::npos ? entryPath : entryPath.substr(slash + 1);
    const std::string prefix = parent.empty() ? parent : parent + "/";
    std::string path = prefix + (component.size() <= maxNameBytes_ ? component : shortened(prefix, component));
    taken_.insert(path);
    written_.emplace(entryPath, path);
    return path;
}

std::string ExtractionNames::shortened(const std::string& writtenParent, const std::string& component) {
    // The cut falls between characters, so the prefix stays valid UTF-8 when the name was.
    std::size_t cut = maxNameBytes_ - kSuffixRoom;
    while (cut > 0 && isUtf8Continuation(component[cut])) --cut;
    const std::string digest = core::sha256Hex(component.data(), component.size()).substr(0, kDigestDigits);
    const std::string stem = component.substr(0, cut) + "~" + digest;
    std::string name = stem;
    for (unsigned clash = 2; taken_.contains(writtenParent + name); ++clash) name = stem + "~" + std::to_string(clash);
    return name;
}

}  // namespace ovl::files
