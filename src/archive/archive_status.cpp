#include "archive/archive_status.h"

#include "core/atomic_file.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

// The status file is tiny; anything larger is not ours and is not read further.
constexpr std::size_t kStatusReadLimit = 1 << 20;

// A value on one line of text: a line break becomes a space, and every other control character
// (and byte that is not UTF-8) is escaped as the log escapes it, so that a file name quoted in
// a detail (one another account may have planted) cannot steer the terminal of whoever reads it.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return core::escapeControlCharacters(out);
}

}  // namespace

std::string renderArchiveStatus(std::string_view state, std::string_view updatedUtc, std::string_view detail) {
    std::string out = "state=" + oneLine(state) + "\n";
    out += "updated_utc=" + std::string(updatedUtc) + "\n";
    if (!detail.empty()) out += "detail=" + oneLine(detail) + "\n";
    return out;
}

std::string writeArchiveStatus(const std::filesystem::path& archiveDir, std::string_view state,
                               std::string_view detail) {
    std::string text = renderArchiveStatus(state, core::utcTimestampNow(), detail);
    core::writeStringAtomically(archiveDir / kArchiveStatusFileName, text, kArchiveStatusFileName);
    return text;
}

std::string findArchiveStatusValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t eq = line.find('=');
        if (!line.empty() && eq != std::string_view::npos && core::trimLine(line.substr(0, eq)) == key) {
            return core::trimLine(line.substr(eq + 1));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

std::string readArchiveStatus(const std::filesystem::path& archiveDir, std::string_view key) {
    platform::FileHandle file;
    const int error = platform::openForReading(archiveDir / kArchiveStatusFileName, file);
    if (error != 0) return {};
    std::string text(static_cast<std::size_t>(kStatusReadLimit) + 1, '\0');
    std::size_t got = 0;
    // A failed read ends the text where it stopped.
    (void)platform::readAt(file.get(), 0, text.data(), text.size(), got);
    text.resize(got);
    if (text.size() > kStatusReadLimit) {
        // Only whole lines within the budget count.
        const std::size_t lastEnd = text.rfind('\n', kStatusReadLimit - 1);
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }
    return findArchiveStatusValue(text, key);
}

}  // namespace ovl::archive
