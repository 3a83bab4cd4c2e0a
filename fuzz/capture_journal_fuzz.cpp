// Any bytes as "capture-state.toml": the strict reader returns a validated journal or throws
// ToolError; a journal it returns passes or fails the resume's option rules with ToolError alone,
// and renders to a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_option_rules.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ovl::capture::CaptureJournal journal;
    try {
        journal = ovl::capture::parseCaptureJournal(bytes);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    try {
        ovl::capture::requireCommandLineOptionValues(journal);
    } catch (const ovl::ToolError&) {
    }
    // Text that is valid UTF-8 is written unchanged, so the record survives a save.
    if (!ovl::core::isValidUtf8(bytes)) return 0;
    try {
        if (ovl::capture::parseCaptureJournal(ovl::capture::renderCaptureJournal(journal)) != journal) std::abort();
    } catch (const ovl::ToolError&) {
        std::abort();
    }
    return 0;
}
