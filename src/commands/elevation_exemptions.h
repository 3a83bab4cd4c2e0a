// The checks of the capture and mount commands before rights are asked for, and the runs of the
// commands that need root which may go on without it. Their records name them.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// The archive options parse and validate, so that a usage fault is reported without a prompt.
// Throws ToolError.
void archivePrecheck(const Args& args);

// The mount command line reads, its folder is an archive and its manifest reads, so that a usage
// fault or a folder that is no archive fails before rights are asked for. Throws ToolError.
void mountPrecheck(const Args& args);

// An archive command that imports an image file (--from-image); --drive never exempts.
bool archiveRunsUnelevated(const Args& args);

// A resume without an archive directory, and the resume of an archive whose journal records an
// image-file source or cannot be read (the resume then reports the fault itself, unelevated).
bool resumeRunsUnelevated(const Args& args);

}  // namespace ovl::commands
