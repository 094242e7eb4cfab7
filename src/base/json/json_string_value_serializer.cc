#include "base/json/json_string_value_serializer.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

using base::JSONReader;
using base::JSONWriter;

bool JSONStringValueSerializer::Serialize(const base::Value& root) {
  return SerializeInternal(root, false);
}

bool JSONStringValueSerializer::SerializeAndOmitBinaryValues(const base::Value& root) {
  return SerializeInternal(root, true);
}

bool JSONStringValueSerializer::SerializeInternal(const base::Value& root,
                                                  bool omit_binary_values) {
  if (!target_) return false;
  int options = 0;
  if (omit_binary_values) options |= JSONWriter::kOmitBinaryValues;
  if (pretty_print_) options |= JSONWriter::kPrettyPrint;
  return JSONWriter::WriteWithOptions(root, options, target_);
}

scoped_ptr<base::Value> JSONStringValueDeserializer::Deserialize(int* error_code,
                                                                 std::string* error_str) {
  const int options = trailing_commas_ ? JSONReader::kAllowTrailingCommas : JSONReader::kStrict;
  return JSONReader::ReadAndReturnError(text_, options, error_code, error_str);
}
