#include "common/orvel/text_util.h"

#include <set>
#include <sstream>

namespace kry {

std::string TrimString(const std::string& text, char c) {
  const size_t first = text.find_first_not_of(c);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(c) - first + 1);
}

std::vector<std::string> SplitString(const std::string& text, char separator, bool trim) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  for (std::string piece; std::getline(stream, piece, separator);) {
    pieces.push_back(trim ? TrimString(piece, ' ') : piece);
  }
  return pieces;
}

std::vector<std::string> split_string_to_list(const std::string& text, char separator) {
  const std::vector<std::string> pieces = SplitString(text, separator, /*trim=*/true);
  std::set<std::string> distinct(pieces.begin(), pieces.end());
  distinct.erase("");
  return {distinct.begin(), distinct.end()};
}

}  // namespace kry
