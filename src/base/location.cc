#include "base/location.h"

#include <string_view>

namespace tracked_objects {

std::string Location::ToString() const {
  return std::string(function_name_) + '@' + file_name_ + ':' + std::to_string(line_number_);
}

void Location::Write(bool display_filename, bool display_function_name, std::string* output) const {
  output->append(display_filename ? file_name_ : "line");
  output->append("[").append(std::to_string(line_number_)).append("] ");
  if (!display_function_name) return;
  WriteFunctionName(output);
  output->push_back(' ');
}

void Location::WriteFunctionName(std::string* output) const {
  for (const char c : std::string_view(function_name_)) {
    if (c == '<') {
      output->append("&lt;");
    } else if (c == '>') {
      output->append("&gt;");
    } else {
      output->push_back(c);
    }
  }
}

[[gnu::noinline]] const void* GetProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace tracked_objects
