#pragma once

#include <string>

#include "base/strings/stringpiece.h"
#include "base/values.h"

// Writes trees as JSON into a string that outlives it. Without a target every write fails.
class JSONStringValueSerializer : public base::ValueSerializer {
 public:
  explicit JSONStringValueSerializer(std::string* target) : target_(target) {}

  void set_pretty_print(bool pretty_print) { pretty_print_ = pretty_print; }

  bool Serialize(const base::Value& root) override;
  bool SerializeAndOmitBinaryValues(const base::Value& root);

 private:
  bool SerializeInternal(const base::Value& root, bool omit_binary_values);

  std::string* const target_;
  bool pretty_print_ = false;
};

// Reads a tree from JSON text that outlives it.
class JSONStringValueDeserializer : public base::ValueDeserializer {
 public:
  explicit JSONStringValueDeserializer(base::StringPiece text) : text_(text) {}

  void set_trailing_commas(bool allowed) { trailing_commas_ = allowed; }

  scoped_ptr<base::Value> Deserialize(int* error_code, std::string* error_str) override;

 private:
  const base::StringPiece text_;
  bool trailing_commas_ = false;
};
