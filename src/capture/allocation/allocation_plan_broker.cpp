/*
 * Obtains a source's allocation plan by running a worker process that prints its findings while
 * this side does the reads it asks for. The worker's output is cut into lines, and handleLine
 * records a range or note or answers a read request with a file in the broker folder. Request
 * numbers count up from 1, and a D line with the matching byte total closes the exchange, so
 * finish belongs after the worker's exit. loadAllocationPlan puts a saved text file in front of
 * all this, and removeAllocationBrokers clears the folders that unsuccessful runs leave behind.
 */
#include "capture/allocation/allocation_plan_broker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "archive/bounded_file.h"
#include "base/tool_error.h"
#include "capture/allocation/saved_allocation_plan.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/journal/capture_journal.h"
#include "core/atomic_file.h"
#include "core/byte_order.h"
#include "core/child_process.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "image/allocated_ranges.h"
#include "image/allocation_protocol.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "sources/aligned_buffer.h"

namespace ovl::capture {

namespace {

constexpr const char* kResponseBaseName = "allocation-response.bin";
constexpr const char* kResponsePartialName = "allocation-response.partial";
constexpr const char* kBrokerPrefix = "allocation-broker-";
constexpr const char* kSavedPlanName = "allocation-order.txt";
constexpr std::uint64_t kMaxSavedPlanBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kWorkerOutputLimit = std::uint64_t{16} << 20;
constexpr std::uint32_t kRequestReadTimeoutMs = 60000;

// The zero test comes first because the remainders after it would divide by zero. The block limit
// must be a multiple of the sector, or a request of the largest size could not be sector-aligned.
void requireWholeSupportedSectors(const sources::BlockSource& source) {
    const std::uint32_t sector = source.sectorSize();
    if (sector == 0 || image::kAllocationBlockBytes % sector != 0 || source.size() % sector != 0) {
        throw ToolError("allocation priority requires whole supported sectors");
    }
}

// The length is compared with size - offset because offset + length could wrap, and the offset <=
// size test before it keeps that subtraction from wrapping. With size 4096 and sector 512, offset
// 3584 and length 512 pass, while length 1024 fails since 512 bytes remain. The sector must not be
// zero.
bool isRangeInside(std::uint64_t offset, std::uint64_t length, std::uint64_t size, std::uint32_t sector) {
    return length != 0 && offset % sector == 0 && length % sector == 0 && offset <= size && length <= size - offset;
}

// True when the path names anything, a dangling link included.
bool entryExists(const std::filesystem::path& path) {
    return core::statusOrThrow(path).kind != platform::FileStatus::Kind::missing;
}

// "allocation-response.bin", "allocation-response.partial" or "allocation-response.bin." + digits.
bool isBrokerFileName(const std::string& name) {
    if (name == kResponseBaseName || name == kResponsePartialName) return true;
    const std::string numbered = std::string(kResponseBaseName) + ".";
    if (name.size() <= numbered.size() || name.compare(0, numbered.size(), numbered) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(numbered.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Every entry of the folder with its own status (links not followed).
std::vector<std::pair<std::filesystem::path, platform::FileStatus>> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    const int error = platform::listFolder(folder, names);
    if (error != 0) throwFilesystemError("directory_iterator", folder, error);
    std::vector<std::pair<std::filesystem::path, platform::FileStatus>> found;
    for (const std::string& name : names) found.emplace_back(folder / name, core::statusOrThrow(folder / name));
    return found;
}

// Looks at the whole folder before deleting from it, so a folder with a foreign entry keeps all
// its files.
void removeBrokerDirectory(const std::filesystem::path& brokerDir) {
    const auto files = entriesOf(brokerDir);
    for (const auto& [path, status] : files) {
        if (!isBrokerFileName(path.filename().string()) || status.kind != platform::FileStatus::Kind::regular) {
            throw ToolError("unexpected allocation broker file");
        }
    }
    for (const auto& [file, status] : files) {
        const int error = platform::removeFile(file);
        if (error != 0) throwFilesystemError("remove", file, error);
    }
    const int error = platform::removeFolder(brokerDir);
    if (error == ENOENT) throw ToolError("allocation broker directory contains unexpected files");
    if (error != 0) throwFilesystemError("remove", brokerDir, error);
}

// How the worker runs: unelevated, its standard output read here, stopped on a cancel.
core::ProcessOptions workerProcessOptions() {
    core::ProcessOptions options;
    options.captureOutput = true;
    // Captured lines are parsed as protocol records and an unknown one ends the run, so
    // diagnostics must stay out of this stream.
    options.mergeStderr = false;
    options.dropElevation = true;
    options.ownProgram = true;
    options.outputLimit = kWorkerOutputLimit;
    options.cancellable = true;
    options.pollIntervalMs = 5;
    options.killWaitMs = 5000;
    return options;
}

}  // namespace

void requireAllocationWorkerStart() { core::requireChildIdentity(workerProcessOptions()); }

// currentResponse_ copies the member and not the moved-from parameter, which works because
// responseBase_ is declared first. The two being equal means that no answer has been written yet.
AllocationBroker::AllocationBroker(sources::BlockSource& source, std::filesystem::path responseBase)
    : source_(source), responseBase_(std::move(responseBase)), currentResponse_(responseBase_) {}

// Pieces need not end at a line break, so unfinished text waits in pending_. After a piece ending
// in "R 1 0 40", a piece that starts with "96" and a line break completes the request "R 1 0
// 4096".
void AllocationBroker::serveAllocationWorkerOutput(const char* bytes, std::size_t count) {
    pending_.append(bytes, count);
    std::size_t at = 0;
    for (std::size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string_view line(pending_.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        handleLine(line);
    }
    pending_.erase(0, at);
    if (pending_.size() > image::kMaxAllocationLine) throw ToolError("oversized allocation worker line");
}

void AllocationBroker::handleLine(std::string_view line) {
    // Nothing may follow the closing D record, not even an empty line.
    if (line.size() > image::kMaxAllocationLine || done_) throw ToolError("invalid allocation worker output");
    const std::vector<std::string_view> words = image::splitWords(line);
    if (words.empty()) throw ToolError("empty allocation worker line");
    const std::uint64_t size = source_.size();
    const std::uint32_t sector = source_.sectorSize();
    if (words[0] == "R" && words.size() == 4) {
        const std::uint64_t seq = image::parseWorkerNumber(words[1]);
        const std::uint64_t offset = image::parseWorkerNumber(words[2]);
        const std::uint64_t length = image::parseWorkerNumber(words[3]);
        ++requests_;
        // The count was raised just before, so the first request must carry number 1 and a
        // repeated or skipped number ends the run. A bad range throws as well; the error answer is
        // kept for budget overruns and failed reads.
        if (seq != requests_ || length > image::kAllocationBlockBytes || !isRangeInside(offset, length, size, sector)) {
            throw ToolError("allocation worker read exceeds bounds");
        }
        answerRequest(seq, offset, length);
    } else if (words[0] == "A" && words.size() == 3) {
        const std::uint64_t offset = image::parseWorkerNumber(words[1]);
        const std::uint64_t length = image::parseWorkerNumber(words[2]);
        if (!isRangeInside(offset, length, size, sector)) throw ToolError("invalid priority range from worker");
        image::addAllocatedRange(plan_.ranges, offset, length);
        // Sums the lengths as printed, for comparison with the closing record: after "A 0 4096"
        // and "A 8192 4096" the worker must send "D 8192".
        plan_.total += length;
    } else if (words[0] == "N" && line.size() >= 3) {
        if (plan_.notes.size() >= image::kMaxAllocationNotes) throw ToolError("too many allocation notes");
        plan_.notes.emplace_back(line.substr(2));
    } else if (words[0] == "D" && words.size() == 2 && image::parseWorkerNumber(words[1]) == plan_.total) {
        done_ = true;
    } else {
        // Also reached by a known letter with the wrong number of words and by a D record whose
        // total differs from the sum of the A records.
        throw ToolError("invalid allocation worker record");
    }
}

// The subtraction in the budget test cannot wrap, because requestedBytes_ grows only by lengths
// that passed that test. With 4096 bytes left, a request for 8192 gets the error answer and costs
// nothing, and a later one for 4096 is still served if the request count allows it.
void AllocationBroker::answerRequest(std::uint64_t seq, std::uint64_t offset, std::uint64_t length) {
    // Past the run's budget the request is answered with an error: the worker notes the volume
    // it was planning and goes on, so the plan still completes.
    if (requests_ > kMaxAllocationRequests || length > kMaxAllocationRequestedBytes - requestedBytes_) {
        writeResponse(seq, length, nullptr);
        return;
    }
    requestedBytes_ += length;
    sources::AlignedBuffer buffer(length, std::max<std::uint64_t>(4096, source_.sectorSize()));
    const sources::ReadResult result = source_.readAt(offset, buffer.data(), length, kRequestReadTimeoutMs);
    // A vanished device ends planning at once, while an ordinary read error is passed to the
    // worker as an answer.
    if (result.deviceGone) throw DeviceDisconnectedError("source disappeared while planning allocation priority");
    // A short read counts as failed, so an answer with data holds exactly the requested length.
    const bool complete = result.ok && result.bytesRead == length;
    writeResponse(seq, length, complete ? buffer.data() : nullptr);
}

void AllocationBroker::writeResponse(std::uint64_t seq, std::uint64_t length, const unsigned char* data) {
    if (currentResponse_ != responseBase_) {
        const int error = platform::removeFile(currentResponse_);
        if (error != 0) throwFilesystemError("remove", currentResponse_, error);
    }
    currentResponse_ = image::allocationResponsePath(responseBase_, seq);
    if (entryExists(currentResponse_)) throw ToolError("allocation reply already exists");

    // Three little-endian 64-bit values: the request number at byte 0, the requested length at 8
    // and the status at 16, which is 0 when data follows and 1 when none does. An error answer
    // still repeats the requested length.
    std::uint8_t header[image::kAllocationResponseHeaderBytes];
    core::storeLe64(header, seq);
    core::storeLe64(header + 8, length);
    core::storeLe64(header + 16, data ? 0 : 1);
    // The worker may run as another user: the answer is readable by all. It only has to appear
    // whole under its final name; nothing needs it on stable storage.
    const std::filesystem::path partial = responseBase_.parent_path() / kResponsePartialName;
    platform::FileHandle file;
    // Relies on removeFile returning 0 for a missing file, since normally the partial was renamed
    // away or never made. The tests stop at the first failure, and close is among them because a
    // write error may show up only there.
    if (platform::removeFile(partial) != 0 || platform::createExclusive(partial, file) != 0 ||
        platform::setMode(file.get(), 0644) != 0 ||
        platform::writeAll(file.get(), header, sizeof header, sizeof header) != 0 ||
        (data && platform::writeAll(file.get(), data, length, length) != 0) || file.close() != 0) {
        throw ToolError("could not write allocation response");
    }
    const int error = platform::renameFile(partial, currentResponse_);
    if (error != 0) platform::throwSystemError(error, "allocation broker response");
}

image::AllocationPlan AllocationBroker::finish(int exitCode) const {
    // Text after the D line without a line break never reaches handleLine, so the pending_ test is
    // what catches it.
    if (exitCode != 0 || !done_ || !pending_.empty()) {
        throw ToolError("allocation worker did not return a complete plan");
    }
    return plan_;
}

image::AllocationPlan readAllocationPlanInWorker(sources::BlockSource& source, const std::filesystem::path& executable,
                                                 const std::filesystem::path& brokerDir) {
    requireWholeSupportedSectors(source);
    bool existed = false;
    int error = platform::makeFolder(brokerDir, existed);
    if (error != 0) throwFilesystemError("create_directory", brokerDir, error);
    if (existed) throw ToolError("allocation broker requires a new isolated directory");
    // A capture running as root hands the folder to an unprivileged worker: it must be able to
    // enter it and read the answers.
    platform::FileHandle made;
    error = platform::openFolder(brokerDir, made);
    if (error == 0) error = platform::setMode(made.get(), 0755);
    if (error != 0) throwFilesystemError("permissions", brokerDir, error);
    const std::filesystem::path responseBase = brokerDir / kResponseBaseName;
    const std::filesystem::path partial = brokerDir / kResponsePartialName;
    if (entryExists(responseBase) || entryExists(partial)) throw ToolError("allocation response files already exist");

    AllocationBroker broker(source, responseBase);
    core::ProcessOptions options = workerProcessOptions();
    // Runs while runChildProcess waits for the worker, so reads and answer files happen inside
    // that call and broker must outlive it.
    options.onOutput = [&broker](const char* bytes, std::size_t count) {
        broker.serveAllocationWorkerOutput(bytes, count);
    };
    const core::ChildFolder brokerFolder(brokerDir, options);
    const core::ProcessResult result =
        core::runChildProcess(executable,
                              {"allocation-worker", core::pathToUtf8(brokerFolder.path() / kResponseBaseName),
                               std::to_string(source.size()), std::to_string(source.sectorSize())},
                              options);
    image::AllocationPlan plan = broker.finish(result.exitCode);
    // Reached only with a complete plan; after a failure the files stay for
    // removeAllocationBrokers. The folder has to be emptied here because loadAllocationPlan
    // removes it without looking inside.
    platform::removeFile(broker.currentResponsePath());
    platform::removeFile(partial);
    return plan;
}

image::AllocationPlan loadAllocationPlan(sources::BlockSource& source, const std::filesystem::path& executable,
                                         const std::filesystem::path& archiveDir, std::string_view archiveId) {
    const std::filesystem::path planPath = archiveDir / kSavedPlanName;
    const std::string header = savedAllocationPlanHeader(archiveId, source.size(), source.sectorSize());
    const platform::FileStatus status = core::statusOrThrow(planPath);
    if (status.kind != platform::FileStatus::Kind::missing) {
        if (status.kind == platform::FileStatus::Kind::link) throw ToolError("invalid saved allocation plan");
        std::string bytes;
        int readError = 0;
        const archive::BoundedReadStatus read =
            archive::readFileBounded(planPath, kMaxSavedPlanBytes, bytes, readError);
        if (read == archive::BoundedReadStatus::tooLarge) throw ToolError("invalid saved allocation plan");
        return parseSavedAllocationPlan(bytes, header, source.size(), source.sectorSize(),
                                        read == archive::BoundedReadStatus::ok);
    }

    // A fresh name per attempt, because a folder left by an interrupted run would fail the
    // must-not-exist check.
    const std::filesystem::path brokerDir = archiveDir / (kBrokerPrefix + makeUuidText());
    image::AllocationPlan plan = readAllocationPlanInWorker(source, executable, brokerDir);
    const int error = platform::removeFolder(brokerDir);
    if (error != 0 && error != ENOENT) throwFilesystemError("remove", brokerDir, error);
    // Saved last, so a failure before this point makes the next call plan again.
    core::writeStringAtomically(planPath, formatSavedAllocationPlan(plan, header), "allocation priority plan");
    return plan;
}

void removeAllocationBrokers(const std::filesystem::path& archiveDir) {
    std::vector<std::filesystem::path> brokers;
    for (const auto& [path, status] : entriesOf(archiveDir)) {
        if (path.filename().string().rfind(kBrokerPrefix, 0) != 0) continue;
        // Thrown while still collecting, so one odd entry stops the call before a folder is
        // removed.
        if (status.kind != platform::FileStatus::Kind::folder) throw ToolError("unexpected allocation broker artifact");
        brokers.push_back(path);
    }
    for (const std::filesystem::path& broker : brokers) removeBrokerDirectory(broker);
}

}  // namespace ovl::capture
