#include "platform/snapshot_provider.h"

#include "base/tool_error.h"

namespace ovl::platform {
namespace {

// Device-mapper snapshots need a volume manager's metadata; a plain partition cannot be
// snapshotted while it stays mounted, so nothing is offered.
class UnavailableSnapshotProvider final : public SnapshotProvider {
public:
    std::optional<std::string> unavailableReason() override {
        return std::string("volume snapshots are not available on this system");
    }
    void startSet() override { throw ToolError("volume snapshots are not available on this system"); }
    SnapshotAdded add(const std::string&) override {
        return {false, {}, "volume snapshots are not available on this system"};
    }
    std::optional<std::string> takeSnapshots() override {
        return std::string("volume snapshots are not available on this system");
    }
    SnapshotDevice device(const std::string&) override {
        return {false, {}, std::nullopt, "volume snapshots are not available on this system"};
    }
    void deleteSet() noexcept override {}
};

}  // namespace

std::shared_ptr<SnapshotProvider> systemSnapshotProvider() { return std::make_shared<UnavailableSnapshotProvider>(); }

}  // namespace ovl::platform
