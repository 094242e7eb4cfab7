#pragma once

#include <string>

namespace tracked_objects {

// The place in the code that posted a task or started a timer; write FROM_HERE. A plain value
// whose texts are static.
class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* function_name, const char* file_name, int line_number,
                     const void* program_counter)
      : function_name_(function_name),
        file_name_(file_name),
        line_number_(line_number),
        program_counter_(program_counter) {}

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // File names are literals, so their addresses are compared.
  bool operator==(const Location& other) const {
    return line_number_ == other.line_number_ && file_name_ == other.file_name_;
  }

  // "<function>@<file>:<line>".
  std::string ToString() const;

  // Appends "<file>[<line>] " or "line[<line>] ", and then "<function> " when asked.
  void Write(bool display_filename, bool display_function_name, std::string* output) const;

  // Appends the function's name with its angle brackets escaped for HTML.
  void WriteFunctionName(std::string* output) const;

 private:
  const char* function_name_ = "Unknown";
  const char* file_name_ = "Unknown";
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

// The address of the code that follows the call.
const void* GetProgramCounter();

}  // namespace tracked_objects

#define FROM_HERE \
  ::tracked_objects::Location(__func__, __FILE__, __LINE__, ::tracked_objects::GetProgramCounter())
