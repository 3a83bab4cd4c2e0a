// A snapshot service for tests: each snapshot it takes is an image file made by the test, and
// every call is logged ("start", "add /dev/sdb1", "take", "device /dev/sdb1", "delete").
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "platform/snapshot_provider.h"

namespace ovl::test {

class FakeSnapshotProvider final : public platform::SnapshotProvider {
public:
    std::optional<std::string> unavailable;
    std::string startFailure;                           // startSet throws ToolError with it
    std::map<std::string, std::string> refusals;        // by volume: add fails with the text
    std::optional<std::string> setFailure;              // takeSnapshots fails with it
    std::map<std::string, std::string> deviceFailures;  // by volume
    bool deviceThrows = false;
    std::optional<std::int64_t> takenSeconds = 1714555800;                          // 2024-05-01T09:30:00Z
    std::function<std::filesystem::path(const std::string& volume)> snapshotImage;  // the device of a volume
    std::vector<std::string> log;

    std::optional<std::string> unavailableReason() override { return unavailable; }
    void startSet() override {
        log.push_back("start");
        if (!startFailure.empty()) throw ToolError(startFailure);
    }
    platform::SnapshotAdded add(const std::string& volume) override {
        log.push_back("add " + volume);
        if (auto it = refusals.find(volume); it != refusals.end()) return {false, {}, it->second};
        return {true, volume, {}};
    }
    std::optional<std::string> takeSnapshots() override {
        log.push_back("take");
        return setFailure;
    }
    platform::SnapshotDevice device(const std::string& id) override {
        log.push_back("device " + id);
        if (deviceThrows) throw ToolError("snapshot service went away");
        if (auto it = deviceFailures.find(id); it != deviceFailures.end()) return {false, {}, std::nullopt, it->second};
        return {true, snapshotImage(id), takenSeconds, {}};
    }
    void deleteSet() noexcept override { log.push_back("delete"); }
};

}  // namespace ovl::test
