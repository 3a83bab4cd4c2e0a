/*
 * Builds each event as JSON text in a plain string and writes it as one line when porcelain mode
 * is on. An event starts with beginEvent, which leaves the object open, grows by the field
 * appenders, and is closed and sent by emitEvent. The emit functions for the shared events follow
 * that order and return early while the process-wide flag is off. ProgressThrottle stands apart:
 * it only answers whether a progress event is due, and the caller does the sending.
 */
#include "core/porcelain.h"

#include <chrono>
#include <cstdio>

#include "core/console_output.h"
#include "core/json_escape.h"
#include "core/paths.h"

namespace ovl::core {
namespace {

// The one process-wide flag of the event stream; set once, never cleared.
bool gPorcelain = false;

constexpr const char* kToolName = "ostrandvale-cli";
constexpr const char* kVersion = OVL_VERSION;
constexpr std::int32_t kProtocol = 1;

// The comma is written without a check, because beginEvent has already put the "e" member in front
// of whatever follows.
void appendKey(std::string& event, std::string_view key) {
    event += ",\"";
    appendJsonEscaped(event, key);
    event += "\":";
}

void appendQuoted(std::string& event, std::string_view text) {
    event += '"';
    appendJsonEscaped(event, text);
    event += '"';
}

}  // namespace

void setPorcelainMode() { gPorcelain = true; }
bool porcelainMode() { return gPorcelain; }

// The object stays open for more fields: "done" gives {"e":"done" and the closing brace comes from
// emitEvent.
std::string beginEvent(std::string_view name) {
    std::string event = "{\"e\":";
    appendQuoted(event, name);
    return event;
}

std::string& appendStringField(std::string& event, std::string_view key, std::string_view text) {
    appendKey(event, key);
    appendQuoted(event, text);
    return event;
}

// A null pointer becomes an empty JSON string, so the field is present and keeps its type.
std::string& appendCStringField(std::string& event, std::string_view key, const char* text) {
    return appendStringField(event, key, text != nullptr ? std::string_view(text) : std::string_view());
}

std::string& appendStringArrayField(std::string& event, std::string_view key, const std::vector<std::string>& values) {
    appendKey(event, key);
    event += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) event += ',';
        appendQuoted(event, values[i]);
    }
    event += ']';
    return event;
}

std::string& appendIntField(std::string& event, std::string_view key, std::int32_t value) {
    appendKey(event, key);
    event += std::to_string(value);
    return event;
}

// The value is written with all its digits; a reader that holds JSON numbers as doubles loses
// exactness above 2^53.
std::string& appendUnsignedField(std::string& event, std::string_view key, std::uint64_t value) {
    appendKey(event, key);
    event += std::to_string(value);
    return event;
}

std::string& appendBoolField(std::string& event, std::string_view key, bool value) {
    appendKey(event, key);
    event += value ? "true" : "false";
    return event;
}

// The value goes in as a bare JSON number, so it must be finite: printf writes infinity and NaN as
// words, which JSON does not have. 12.34 becomes 12.3.
std::string& appendPercentField(std::string& event, std::string_view key, double value) {
    appendKey(event, key);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    event += buffer;
    return event;
}

// After a send the string is empty, without even its opening brace, so the next event has to start
// from beginEvent again.
void emitEvent(std::string& event) {
    if (!gPorcelain) return;
    event += "}\n";
    writeStandardOutput(event);
    event.clear();
}

void emitHello() {
    // emitEvent tests the flag as well; testing it first here spares building a string that would
    // be dropped.
    if (!gPorcelain) return;
    std::string event = beginEvent("hello");
    appendStringField(event, "tool", kToolName);
    appendStringField(event, "version", kVersion);
    appendIntField(event, "protocol", kProtocol);
    emitEvent(event);
}

void emitDone(std::int32_t exitCode) {
    if (!gPorcelain) return;
    std::string event = beginEvent("done");
    appendIntField(event, "exit_code", exitCode);
    emitEvent(event);
}

void emitLog(std::string_view level, std::string_view message) {
    if (!gPorcelain) return;
    std::string event = beginEvent("log");
    appendStringField(event, "level", level);
    appendStringField(event, "msg", message);
    emitEvent(event);
}

void emitPhase(std::string_view name, std::int32_t index, std::int32_t total) {
    if (!gPorcelain) return;
    std::string event = beginEvent("phase");
    appendStringField(event, "name", name);
    appendIntField(event, "index", index);
    appendIntField(event, "total", total);
    emitEvent(event);
}

// The steps keep their order, and an empty list is still written, as "steps":[].
void emitProblem(std::string_view code, std::string_view title, std::string_view detail,
                 const std::vector<std::string>& steps) {
    if (!gPorcelain) return;
    std::string event = beginEvent("problem");
    appendStringField(event, "code", code);
    appendStringField(event, "title", title);
    appendStringField(event, "detail", detail);
    appendStringArrayField(event, "steps", steps);
    emitEvent(event);
}

// The percentage is taken as given and not checked against done and total, so the caller must keep
// the three consistent.
void emitProgress(std::string_view phase, double percent, std::uint64_t done, std::uint64_t total) {
    if (!gPorcelain) return;
    std::string event = beginEvent("progress");
    appendStringField(event, "phase", phase);
    appendPercentField(event, "pct", percent);
    appendUnsignedField(event, "done", done);
    appendUnsignedField(event, "total", total);
    emitEvent(event);
}

void emitReadError(std::uint64_t offset, std::uint64_t length, std::uint64_t count) {
    if (!gPorcelain) return;
    std::string event = beginEvent("read-error");
    appendUnsignedField(event, "offset", offset);
    appendUnsignedField(event, "length", length);
    appendUnsignedField(event, "count", count);
    emitEvent(event);
}

void emitCaptureState(std::string_view state, const std::filesystem::path& archiveDir, std::uint64_t rawCommitted) {
    if (!gPorcelain) return;
    std::string event = beginEvent("capture-state");
    appendStringField(event, "state", state);
    appendStringField(event, "archive_dir", pathToUtf8(archiveDir));
    appendUnsignedField(event, "raw_committed", rawCommitted);
    emitEvent(event);
}

// Measures against the last event let through, not the last call: after 10.0 was sent, 10.05 one
// second later is held back, but 10.2 passes at once. A fall in the percentage counts as no rise
// and waits for the 2 seconds. The initial lastPct of -1 lets the first call pass.
bool ProgressThrottle::shouldEmitAt(double percent, std::int64_t nowNs) {
    if (lastPct >= 0.0 && percent - lastPct < 0.1 && nowNs - lastNs < 2000000000LL) return false;
    // Stored only when the event may go out, so that many small rises add up to 0.1 instead of
    // each resetting the measure.
    lastPct = percent;
    lastNs = nowNs;
    return true;
}

// The steady clock does not jump when the system time is set, which could otherwise silence
// progress or let it flood.
bool ProgressThrottle::shouldEmit(double percent) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return shouldEmitAt(percent, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace ovl::core
