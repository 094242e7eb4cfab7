#pragma once

#include <string>
#include <vector>

namespace kry {

inline bool compare_end(const std::string& text, const std::string& suffix) {
  return text.ends_with(suffix);
}

// Removes `c` from both ends.
std::string TrimString(const std::string& text, char c);

// Keeps empty pieces, except that an empty text or a final separator adds none. With `trim`, each
// piece loses its leading and trailing spaces.
std::vector<std::string> SplitString(const std::string& text, char separator, bool trim = false);

// The distinct pieces that are not empty, trimmed of spaces and sorted.
std::vector<std::string> split_string_to_list(const std::string& text, char separator);

}  // namespace kry
