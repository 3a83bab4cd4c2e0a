/*
 * Converts consistency modes to and from their words and tells which modes leave volumes mounted.
 * The parser and the name function must list the same words, so that a name written for a mode
 * parses back to it.
 */
#include "sources/consistency_mode.h"

#include "base/tool_error.h"

namespace ovl::sources {

// The comparison is case-sensitive and trims nothing: "Live" or "live " throws.
ConsistencyMode parseConsistencyMode(std::string_view word) {
    if (word == "strict") return ConsistencyMode::Strict;
    if (word == "best-effort") return ConsistencyMode::BestEffort;
    if (word == "live") return ConsistencyMode::Live;
    if (word == "snapshot") return ConsistencyMode::Snapshot;
    throw ToolError("unsupported source consistency mode: " + std::string(word));
}

std::string consistencyModeName(ConsistencyMode mode) {
    switch (mode) {
        case ConsistencyMode::Strict:
            return "strict";
        case ConsistencyMode::BestEffort:
            return "best-effort";
        case ConsistencyMode::Live:
            return "live";
        case ConsistencyMode::Snapshot:
            return "snapshot";
    }
    // Reached only by a value outside the enumerators, such as a cast integer 7;
    // parseConsistencyMode rejects the word returned here.
    return "unknown";
}

bool isNonLockingConsistencyMode(ConsistencyMode mode) {
    return mode == ConsistencyMode::Live || mode == ConsistencyMode::Snapshot;
}

}  // namespace ovl::sources
