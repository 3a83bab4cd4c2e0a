/*
 * Turns typed answers into a filled ArchiveOptions and hands it to the capture. readConsoleLine
 * yields one line or throws, promptYesNo and promptNumberInRange interpret it, and the longer
 * runInteractiveMode puts the questions in order, keeping a folder, label or notes the caller
 * already set. The drive list, current directory and capture are reached through
 * InteractiveServices, so that function also works with other streams and callbacks; the
 * one-argument overload binds it to the process's console. startArchive is called only after the
 * summary is confirmed, and a cancel at either yes/no question returns 0.
 */
#include "commands/interactive_setup.h"

#include <istream>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "base/tool_error.h"
#include "capture/archive_start.h"
#include "capture/options/compression_settings.h"
#include "core/console_input.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/input_wait.h"
#include "sources/drive_enumeration.h"
#include "sources/report_text.h"

namespace ovl::commands {
namespace {

// Takes an optional minus sign and decimal digits, nothing else: an empty line, a lone "-", "+5"
// and " 5" are refused. On false, value is left as the caller set it.
bool parseWholeNumber(const std::string& line, std::int32_t& value) {
    std::size_t i = 0;
    const bool negative = !line.empty() && line[0] == '-';
    if (negative) i = 1;
    if (i == line.size()) return false;
    std::int64_t magnitude = 0;
    for (; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        magnitude = magnitude * 10 + (line[i] - '0');
        // Stopping here keeps the 64-bit magnitude from overflowing on a long run of digits. The
        // limit is one above INT32_MAX because -2147483648 is a valid result.
        if (magnitude > std::int64_t(INT32_MAX) + 1) return false;
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    // Without a minus sign 2147483648 gets past the loop and is refused here; with one it becomes
    // INT32_MIN.
    if (signedValue > INT32_MAX) return false;
    value = static_cast<std::int32_t>(signedValue);
    return true;
}

std::string driveChoiceName(const sources::DriveInfo& drive) {
    return sources::driveName(drive) + " -- " + core::escapeControlCharacters(drive.model);
}

void writeDriveTable(ConsoleIo& io, const std::vector<sources::DriveInfo>& drives) {
    io.out << "Available drives:\n\n";
    io.out << sources::formatLine("  %-5s %-10s %-10s %-20s %s\n", "NUM", "SIZE", "BUS", "SERIAL", "MODEL");
    io.out << sources::formatLine("  %-5s %-10s %-10s %-20s %s\n", "---", "----", "---", "------", "-----");
    for (const sources::DriveInfo& drive : drives) {
        std::string tags;
        if (drive.isSystem) tags += " [SYSTEM]";
        if (drive.removable) tags += " [REMOVABLE]";
        io.out << sources::formatLine(
            "  %-5d %-10s %-10s %-20s %s%s\n", static_cast<int>(drive.number), core::formatByteSize(drive.size).c_str(),
            core::escapeControlCharacters(drive.bus).c_str(), core::escapeControlCharacters(drive.serial).c_str(),
            core::escapeControlCharacters(drive.model).c_str(), tags.c_str());
    }
    io.out << "\n";
}

void writeSummary(ConsoleIo& io, const sources::DriveInfo& drive, const capture::ArchiveOptions& options) {
    // What the capture's journal will record.
    capture::CaptureJournalOptions recorded;
    capture::resolveCompressionSettings(options, recorded);
    io.out << "\n  --- Summary ---\n"
           << "  Drive:  " << driveChoiceName(drive) << "\n"
           << "  Size:   " << core::formatByteSize(drive.size) << "\n"
           << "  Output: " << core::escapeControlCharacters(core::pathToUtf8(options.out_dir)) << "\n"
           << "  Label:  "
           << (options.label.empty() ? std::string("(none)") : core::escapeControlCharacters(options.label)) << "\n"
           << "  Compression: zstd level " << recorded.compression_level << ", " << recorded.compression_workers
           << " threads, long-distance matching " << (recorded.compression_long_distance ? "on" : "off") << "\n"
           << "  PAR2 redundancy: " << options.par2_redundancy_percent << "%\n\n";
}

}  // namespace

std::string readConsoleLine(ConsoleIo& io, const std::string& prompt) {
    // Flushed because the prompts end without a line break and must be visible before the read
    // blocks.
    io.out << prompt << std::flush;
    std::string line;
    // At the end of the input getline fails only if it read no character, so a last line without a
    // line break still counts as an answer.
    if (!std::getline(io.in, line)) {
        io.out << "\n" << std::flush;
        // The console's input ends at a cancel, which is no answer either.
        core::throwIfCancelled("the interactive set-up");
        throw ToolError("input ended before an answer was given at the prompt: " +
                        std::string(core::trimWhiteSpace(prompt)));
    }
    return line;
}

bool promptYesNo(ConsoleIo& io, const std::string& prompt, bool defaultAnswer) {
    const std::string line = readConsoleLine(io, prompt);
    if (line.empty()) return defaultAnswer;
    // Any other text is a no, even where the default is yes: "sure" at "Start archive? [Y/n]"
    // cancels.
    return line[0] == 'y' || line[0] == 'Y';
}

std::int32_t promptNumberInRange(ConsoleIo& io, const std::string& prompt, std::int32_t min, std::int32_t max) {
    while (true) {
        std::int32_t value = 0;
        // The parse comes first, so value is compared only once it has been set. Text that is no
        // number and a number out of range get the same message and another try; an ended input
        // leaves the loop by readConsoleLine's exception.
        if (parseWholeNumber(readConsoleLine(io, prompt), value) && value >= min && value <= max) return value;
        io.out << "  Enter a number between " << min << " and " << max << ".\n";
    }
}

int runInteractiveMode(capture::ArchiveOptions& options, ConsoleIo& io, const InteractiveServices& services) {
    if (core::porcelainMode())
        throw ToolError("interactive mode is not available with --porcelain; pass --drive and --out");
    io.out << "\n=== Ostrandvale \xe2\x80\x94 Interactive Mode ===\n\n";
    const std::vector<sources::DriveInfo> drives = services.enumerateDrives();
    if (drives.empty()) throw ToolError("no physical drives found");
    writeDriveTable(io, drives);

    // The bounds are the first and last entries, so the list has to be in ascending order of
    // number. A gap passes this check: with drives 0, 1 and 3, typing 2 is accepted here and then
    // fails below with "drive 2 not found".
    const std::int32_t number =
        promptNumberInRange(io, "Select drive number: ", drives.front().number, drives.back().number);
    const sources::DriveInfo* chosen = nullptr;
    for (const sources::DriveInfo& drive : drives) {
        if (drive.number == number) chosen = &drive;
    }
    if (chosen == nullptr) throw ToolError("drive " + std::to_string(number) + " not found");
    const sources::DriveInfo drive = *chosen;

    if (drive.isSystem) {
        io.out << "\n  WARNING: Drive " << number << " is the SYSTEM drive.\n"
               << "  Imaging a live system drive may produce an inconsistent image.\n\n";
        // The default is no, so just pressing Enter cancels, and options is still unchanged at
        // this point.
        if (!promptYesNo(io, "  Proceed anyway? [y/N]: ", false)) {
            io.out << "Cancelled.\n" << std::flush;
            return 0;
        }
    }
    io.out << "\n  Selected: " << driveChoiceName(drive) << " (" << core::formatByteSize(drive.size) << ")\n\n";

    // Only fields that are still empty are asked for. An empty label or notes answer is kept as
    // empty, while an empty folder answer becomes the current directory.
    if (!options.out_dir.empty()) {
        io.out << "  Output directory: " << core::escapeControlCharacters(core::pathToUtf8(options.out_dir)) << "\n";
    } else {
        const std::string line = readConsoleLine(io, "Output directory [default: current directory]: ");
        options.out_dir = line.empty() ? services.currentDirectory() : std::filesystem::path(line);
    }
    if (options.label.empty()) options.label = readConsoleLine(io, "Label (short name for this drive): ");
    if (options.notes.empty()) options.notes = readConsoleLine(io, "Notes (optional, press Enter to skip): ");

    writeSummary(io, drive, options);
    if (!promptYesNo(io, "Start archive? [Y/n]: ", true)) {
        io.out << "Cancelled.\n" << std::flush;
        return 0;
    }
    io.out << "\n" << std::flush;
    // The drive goes into options only after the final yes. allow_system_drive overwrites the
    // caller's value; it can be true here only because the system drive warning was answered with
    // yes.
    options.drive_number = number;
    options.allow_system_drive = drive.isSystem;
    // For a system drive a requested snapshot is kept, and every other mode becomes Live.
    if (drive.isSystem && options.consistency_mode != sources::ConsistencyMode::Snapshot) {
        options.consistency_mode = sources::ConsistencyMode::Live;
    }
    // Runs after the assignments above so that it checks the options exactly as startArchive
    // receives them; if it throws, no capture starts.
    capture::validateArchiveOptions(options);
    services.startArchive(options);
    return 0;
}

namespace {

// The prompts' stream, written through the one standard-output writer; a flush of the stream
// flushes standard output.
class StandardOutputBuffer final : public std::streambuf {
protected:
    // Returning the full count tells the stream that everything was written; a smaller one would
    // put it in a failed state.
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        core::writeStandardOutputUnflushed(std::string_view(text, static_cast<std::size_t>(count)));
        return count;
    }
    // This buffer sets up no put area, so a character written singly arrives here. An eof argument
    // carries no character, and not_eof reports success for it.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        core::writeStandardOutputUnflushed(std::string_view(&byte, 1));
        return c;
    }
    int sync() override {
        core::flushStandardOutput();
        return 0;
    }
};

}  // namespace

int runInteractiveMode(capture::ArchiveOptions& options) {
    // Each stream keeps a pointer to its buffer and io refers to both streams, so the buffers are
    // declared first and destroyed last.
    StandardOutputBuffer buffer;
    std::ostream out(&buffer);
    core::CancellableInputBuffer typed(platform::kStandardInput);
    std::istream in(&typed);
    ConsoleIo io{in, out};
    InteractiveServices services;
    services.enumerateDrives = [] { return sources::enumerateDrives(); };
    services.startArchive = [](const capture::ArchiveOptions& chosen) { capture::startArchive(chosen); };
    services.currentDirectory = [] { return std::filesystem::current_path(); };
    return runInteractiveMode(options, io, services);
}

}  // namespace ovl::commands
