// The dispatcher's checks of the capture and mount commands before it asks for administrator rights.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// The archive options parse and validate, so that a usage fault is reported without a prompt.
// Throws ToolError.
void archivePrecheck(const Args& args);

// The archive's manifest reads (args[2] is the archive directory), so that a mount of a folder
// that is no archive fails before rights are asked for. Throws ToolError.
void mountPrecheck(const Args& args);

// True for an archive command that imports an image file (--from-image), for a resume without
// an archive directory, and for the resume of an archive whose journal records an image-file
// source or cannot be read (the resume then reports the fault itself, unelevated). False
// otherwise; --drive never exempts.
bool elevationNotRequired(const Args& args);

}  // namespace ovl::commands
