#include "files/extraction_names.h"

#include <algorithm>

#include "core/digest.h"

namespace ovl::files {
namespace {

// "~" and 16 hex digits of the component's SHA-256, and room for "~" and a counter on a clash.
constexpr std::size_t kDigestDigits = 16;
constexpr std::size_t kSuffixRoom = 1 + kDigestDigits + 8;

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether the folder `inner` is `outer` or lies below it (entry paths; "" is the top).
bool within(std::string_view inner, std::string_view outer) {
    if (outer.empty()) return true;
    return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

}  // namespace

ExtractionNames::ExtractionNames(std::size_t maxNameBytes)
    : maxNameBytes_(std::max(maxNameBytes, kSuffixRoom + 1)), folders_(1) {}

std::string ExtractionNames::written(const std::string& entryPath) {
    const std::size_t slash = entryPath.rfind('/');
    const std::string_view path(entryPath);
    enter(slash == std::string::npos ? std::string_view() : path.substr(0, slash));
    const std::string name = nameOf(slash == std::string::npos ? path : path.substr(slash + 1));
    return writtenFolder_.empty() ? name : writtenFolder_ + "/" + name;
}

void ExtractionNames::enter(std::string_view folder) {
    if (folder == entryFolder_) return;
    // Back up to the deepest kept folder that holds it, then down through the rest.
    while (folders_.size() > 1 &&
           !within(folder, std::string_view(entryFolder_).substr(0, folders_.back().entryLength))) {
        folders_.pop_back();
    }
    entryFolder_.resize(folders_.back().entryLength);
    writtenFolder_.resize(folders_.back().writtenLength);
    std::size_t at = entryFolder_.empty() ? 0 : entryFolder_.size() + 1;
    while (at < folder.size()) {
        const std::size_t end = std::min(folder.find('/', at), folder.size());
        const std::string_view component = folder.substr(at, end - at);
        const std::string name = nameOf(component);
        if (!entryFolder_.empty()) entryFolder_ += '/';
        entryFolder_ += component;
        if (!writtenFolder_.empty()) writtenFolder_ += '/';
        writtenFolder_ += name;
        folders_.emplace_back();
        folders_.back().entryLength = entryFolder_.size();
        folders_.back().writtenLength = writtenFolder_.size();
        at = end + 1;
    }
}

std::string ExtractionNames::nameOf(std::string_view component) {
    Folder& folder = folders_.back();
    std::string name(component);
    if (const auto found = folder.shortened.find(name); found != folder.shortened.end()) return found->second;
    const auto given = folder.taken.find(name);
    if (given != folder.taken.end() && given->second) return name;
    // A component that does not fit, or whose own name an earlier one's shortened name took, is
    // shortened, so two entries never share a written name.
    if (name.size() > maxNameBytes_ || given != folder.taken.end()) {
        std::string cut = shortened(folder, name);
        folder.shortened.emplace(std::move(name), cut);
        folder.taken.emplace(cut, false);
        return cut;
    }
    folder.taken.emplace(name, true);
    return name;
}

std::string ExtractionNames::shortened(const Folder& folder, const std::string& component) const {
    // The cut falls between characters, so the prefix stays valid UTF-8 when the name was.
    std::size_t cut = std::min(maxNameBytes_ - kSuffixRoom, component.size());
    while (cut > 0 && cut < component.size() && isUtf8Continuation(component[cut])) --cut;
    const std::string digest = core::sha256Hex(component.data(), component.size()).substr(0, kDigestDigits);
    const std::string stem = component.substr(0, cut) + "~" + digest;
    std::string name = stem;
    for (unsigned clash = 2; folder.taken.contains(name); ++clash) name = stem + "~" + std::to_string(clash);
    return name;
}

}  // namespace ovl::files
