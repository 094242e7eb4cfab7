#pragma once

#include <cstddef>
#include <string>

namespace base {

class DictionaryValue;
class ListValue;
class Value;

inline constexpr char kPrettyPrintLineEnding[] = "\n";

// Turns a value tree into JSON text. An instance lives for one write, on the caller's thread.
class JSONWriter {
 public:
  enum Options {
    kOmitBinaryValues = 1 << 0,
    // Writes 3.0 as 3, which reads back as an integer.
    kPlainIntegralDoubles = 1 << 1,
    kPrettyPrint = 1 << 2,
  };

  // Both replace `*json`. False when a binary value left a hole in the text.
  static bool Write(const Value& node, std::string* json);
  static bool WriteWithOptions(const Value& node, int options, std::string* json);

 private:
  JSONWriter(int options, std::string* json);

  bool BuildJSONString(const Value& node, size_t depth);
  void WriteDouble(double value);
  bool WriteDictionary(const DictionaryValue& dictionary, size_t depth);
  bool WriteList(const ListValue& list, size_t depth);
  bool Omits(const Value& node) const;
  void WriteIfPretty(const char* text);
  void IndentLine(size_t depth);

  const bool skip_binary_;
  const bool plain_integral_doubles_;
  const bool pretty_;
  std::string* const out_;
};

}  // namespace base
