// The order of the lines of an archive's checksum lists: by path, component by component, each
// component by its UTF-16 code units, a shorter component before a longer one that starts with
// it. Equivalently, character by character with '/' below every other character, so "a/b"
// comes before "a-b" and "ab", and "B.txt" before "a.txt".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::archive {

// True when path `a` ('/'-separated UTF-8) comes before `b`. Names that are not valid UTF-8
// compare as their replacement characters first, then by their bytes, so the order is total.
bool pathOrderLess(std::string_view a, std::string_view b);

// The positions of the texts in that order (the first element is the index of the first path).
std::vector<std::size_t> pathOrderPermutation(const std::vector<std::string>& paths);

// Sorts the texts in that order.
void sortInPathOrder(std::vector<std::string>& paths);

}  // namespace ovl::archive
