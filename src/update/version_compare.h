// The order of dotted version numbers such as "2.1.10" or "2.2-beta".
#pragma once

#include <string_view>

namespace ovl::update {

// -1 when a is older than b, 0 when equal, 1 when newer. At most four components count; a
// missing one, or one without digits, counts 0; a component ends at anything other than a digit
// and the version at anything other than "." after it; values past 2147483647 count as that.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace ovl::update
