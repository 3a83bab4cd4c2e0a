// Independent jobs run on several threads at once: the calling thread and helpers started for
// the batch. Used where the pieces of one task share nothing (frames of an archive, archives of a
// search), so that the task takes the time of its largest piece rather than of all of them.
#pragma once

#include <cstddef>
#include <functional>

namespace ovl::core {

// Runs jobs 0..count-1, each once, roughly in order, on the calling thread and up to
// `threads` - 1 helpers (fewer when there are fewer jobs or the system starts fewer threads);
// `thread` is 0..threads-1, the same for every job one thread runs, for memory of its own. Once a
// job throws, no job starts any more; when the running ones have ended, the exception of the
// lowest-numbered job that failed is rethrown, as a run of the jobs one after another would.
void runParallelJobs(std::size_t count, unsigned threads,
                     const std::function<void(std::size_t job, unsigned thread)>& job);

// How many threads a batch may use: the processors, at most `most`, at least one.
unsigned parallelThreads(unsigned most);

}  // namespace ovl::core
