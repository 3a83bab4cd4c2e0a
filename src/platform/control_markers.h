// Marker files that stand for the named control events of a run: an event is signalled while a
// file of its name exists, and reset by removing that file.
#pragma once

#include <filesystem>

namespace ovl::platform {

enum class MarkerState { Absent, Present, Unreadable };

// Looks at the name without following a link (a link counts as a marker). `error` receives
// the errno when the state is Unreadable; a missing folder is Absent.
MarkerState probeMarker(const std::filesystem::path& marker, int& error);

// Removes the marker; one that is already gone counts as removed. Returns 0 or the errno.
int removeMarker(const std::filesystem::path& marker);

// True when the path names a folder that can be searched.
bool isUsableFolder(const std::filesystem::path& folder);

}  // namespace ovl::platform
