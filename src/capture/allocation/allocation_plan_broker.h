// The capture's side of allocation planning: it runs the allocation worker unelevated in a
// private broker folder, answers the worker's read requests from the source with response
// files, checks every line the worker prints, and keeps the resulting plan as
// "allocation-order.txt" so that a resumed capture reuses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "image/allocation_plan.h"
#include "sources/block_source.h"

namespace ovl::capture {

// A planning run may ask for at most this many requests and this many bytes in sum; beyond
// that its requests are answered with an error, so its volume becomes a note.
inline constexpr std::uint64_t kMaxAllocationRequests = 100000;
inline constexpr std::uint64_t kMaxAllocationRequestedBytes = std::uint64_t{512} << 20;

// The checks and effects of the worker's output lines, and the answers to its read requests.
class AllocationBroker {
public:
    // `responseBase` is the broker folder joined with "allocation-response.bin".
    AllocationBroker(sources::BlockSource& source, std::filesystem::path responseBase);

    // One piece of the worker's standard output, as it arrives. Throws the protocol's
    // failures; DeviceDisconnectedError when the source is gone.
    void serveAllocationWorkerOutput(const char* bytes, std::size_t count);

    // The plan once the worker has ended with `exitCode`; throws "allocation worker did not
    // return a complete plan" unless it ended with 0 after a D line and a whole last line.
    image::AllocationPlan finish(int exitCode) const;

    // The response file of the last answered request (the base path before the first).
    const std::filesystem::path& currentResponsePath() const { return currentResponse_; }
    std::uint64_t requestCount() const { return requests_; }
    std::uint64_t requestedBytes() const { return requestedBytes_; }

private:
    void handleLine(std::string_view line);
    void answerRequest(std::uint64_t seq, std::uint64_t offset, std::uint64_t length);
    void writeResponse(std::uint64_t seq, std::uint64_t length, const unsigned char* data);

    sources::BlockSource& source_;
    std::filesystem::path responseBase_;
    std::filesystem::path currentResponse_;
    std::string pending_;
    bool done_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t requestedBytes_ = 0;
    image::AllocationPlan plan_;
};

// The plan saved in the archive folder when it matches this capture; otherwise a fresh plan from
// a worker, saved before it is returned. `executable` is the program started as the worker.
image::AllocationPlan loadAllocationPlan(sources::BlockSource& source, const std::filesystem::path& executable,
                                         const std::filesystem::path& archiveDir, std::string_view archiveId);

// Throws when the worker could not be started as it must run (unelevated), before anything is
// written for it.
void requireAllocationWorkerStart();

// Runs one worker in `brokerDir`, which is created here and must not exist yet.
image::AllocationPlan readAllocationPlanInWorker(sources::BlockSource& source, const std::filesystem::path& executable,
                                                 const std::filesystem::path& brokerDir);

// Removes every "allocation-broker-*" folder of the archive folder and the response files in
// it; throws on anything else found there.
void removeAllocationBrokers(const std::filesystem::path& archiveDir);

}  // namespace ovl::capture
