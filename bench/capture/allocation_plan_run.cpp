// Plans allocation priority for a raw image file the way a capture does (the program started
// as the unelevated worker, every read request answered from the image) and prints the requests
// served, the bytes served, the planned bytes, the notes and the wall-clock seconds.
// Usage: allocation_plan_run <ostrandvale-cli> <image> <empty folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capture/allocation/allocation_plan_broker.h"
#include "sources/file_block_source.h"

namespace {

// Counts what the broker asks of the source.
class CountingSource final : public ovl::sources::BlockSource {
public:
    explicit CountingSource(ovl::sources::BlockSource& inner) : inner_(inner) {}
    std::uint64_t read(void* buffer, std::uint64_t length) override { return inner_.read(buffer, length); }
    ovl::sources::ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                    std::uint32_t timeoutMs) override {
        ++requests;
        const ovl::sources::ReadResult result = inner_.readAt(offset, buffer, length, timeoutMs);
        bytes += result.bytesRead;
        return result;
    }
    void seekTo(std::uint64_t offset) override { inner_.seekTo(offset); }
    std::uint64_t position() const override { return inner_.position(); }
    std::uint64_t size() const override { return inner_.size(); }
    std::uint32_t sectorSize() const override { return inner_.sectorSize(); }
    const std::vector<ovl::sources::BadRegion>& badRegions() const override { return inner_.badRegions(); }
    std::uint64_t zeroFilledBytes() const override { return inner_.zeroFilledBytes(); }

    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;

private:
    ovl::sources::BlockSource& inner_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: allocation_plan_run <ostrandvale-cli> <image> <empty folder>\n");
        return 1;
    }
    try {
        const std::filesystem::path image = argv[2];
        ovl::sources::FileBlockSource file(image, 512, std::filesystem::file_size(image));
        CountingSource source(file);
        const auto started = std::chrono::steady_clock::now();
        const ovl::image::AllocationPlan plan = ovl::capture::readAllocationPlanInWorker(
            source, argv[1], std::filesystem::path(argv[3]) / "allocation-broker-bench");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("requests %llu bytes_served %llu planned_bytes %llu ranges %zu notes %zu seconds %.3f\n",
                    static_cast<unsigned long long>(source.requests), static_cast<unsigned long long>(source.bytes),
                    static_cast<unsigned long long>(plan.total), plan.ranges.size(), plan.notes.size(), seconds);
        for (const std::string& note : plan.notes) std::printf("note %s\n", note.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
