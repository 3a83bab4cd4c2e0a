// The --porcelain event stream: one JSON object per line on standard output, protocol 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::core {

void setPorcelainMode();
bool porcelainMode();

// Event builder: beginEvent("name") then append*Field calls, then emitEvent.
std::string beginEvent(std::string_view name);
std::string& appendStringField(std::string& event, std::string_view key, std::string_view text);
std::string& appendCStringField(std::string& event, std::string_view key, const char* text);
std::string& appendStringArrayField(std::string& event, std::string_view key, const std::vector<std::string>& values);
std::string& appendIntField(std::string& event, std::string_view key, std::int32_t value);
std::string& appendUnsignedField(std::string& event, std::string_view key, std::uint64_t value);
std::string& appendBoolField(std::string& event, std::string_view key, bool value);
// A percentage printed with one decimal ("%.1f"); progress events only.
std::string& appendPercentField(std::string& event, std::string_view key, double value);

// In porcelain mode: closes the event, writes it as one line to standard output, flushes, and
// empties the string. Outside porcelain mode it does nothing and leaves the string alone.
void emitEvent(std::string& event);

// The events shared by all commands; each does nothing outside porcelain mode.
void emitHello();
void emitDone(std::int32_t exitCode);
void emitLog(std::string_view level, std::string_view message);
void emitPhase(std::string_view name, std::int32_t index, std::int32_t total);
void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps);
void emitProgress(std::string_view phase, double percent, std::uint64_t done, std::uint64_t total);
void emitReadError(std::uint64_t offset, std::uint64_t length, std::uint64_t count);
void emitCaptureState(std::string_view state, const std::filesystem::path& archiveDir, std::uint64_t rawCommitted);

// Rate limit for progress events: a send needs a rise of 0.1 points or 2 s of silence.
struct ProgressThrottle {
    double lastPct = -1.0;
    std::int64_t lastNs = 0;

    bool shouldEmit(double percent);
    // The same rule with the clock supplied by the caller (monotonic nanoseconds).
    bool shouldEmitAt(double percent, std::int64_t nowNs);
};

}  // namespace ovl::core
