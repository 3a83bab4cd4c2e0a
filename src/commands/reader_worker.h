// The internal "reader-worker" entry: an elevated caller's way to browse, extract or catalogue.
// It runs the reading command in a copy of the program without root's rights and relays that
// copy's standard output unchanged.
#pragma once

#include "commands/options.h"

namespace ovl::commands {

// "reader-worker <browse|extract-files|catalog-files> <arguments>..." returns the child's exit
// code. `childWrote` becomes true once any of the child's output has been relayed: a caller that
// sees it false knows that no event stream was started. Throws ToolError for a bad word, a child
// that cannot start as the invoking user, or output past its limit; CancelledError on a cancel.
int cmdReaderWorker(const Args& args, bool& childWrote);

}  // namespace ovl::commands
