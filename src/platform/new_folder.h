// Folders the program makes for its output in a folder that others may write. Whoever owns the
// outer folder may watch for the new name and, between its making and its opening, move it aside
// and put a link to a folder of root's in its place; a folder made by name and then opened again
// by name would lead root's writes there. Here a folder is made by one call and opened at once,
// without following a link, and kept only when it is the folder just made.
#pragma once

#include <filesystem>

#include "platform/durable_file.h"

namespace ovl::platform {

// Returned when what stands at the new folder's name is no longer the folder just made: a link,
// something that is no folder, another account's folder or one that holds anything.
constexpr int replacedNewFolder = -3;

// Makes `name` (one component) inside an open folder, with `mode` before the umask, by one call that
// fails with EEXIST when anything at all stands at the name (a link included, never followed), then
// opens it at once as openNewFolderIn does. The descriptor anchors everything made inside the folder.
int makeNewFolderIn(int folder, const std::filesystem::path& name, FileHandle& out, unsigned mode = 0755);

// The second step of makeNewFolderIn on its own: opens what stands at `name` without following
// a link and keeps it only when it can be the folder this process has just made there: a folder,
// empty, and the effective user's own (on a filesystem that gives its files an owner of its own,
// such as a share that maps root to another account, any owner); else replacedNewFolder.
int openNewFolderIn(int folder, const std::filesystem::path& name, FileHandle& out);

}  // namespace ovl::platform
