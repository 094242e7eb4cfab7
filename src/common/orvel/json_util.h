#pragma once

#include <rapidjson/fwd.h>

#include <map>
#include <string>

namespace kry {

// A compact JSON object with one string member for each entry.
void map2json(std::string& out, const std::map<std::string, std::string>& values);

// Replaces `values` with the value texts of the object's members. Other text leaves it empty.
void json2map(std::map<std::string, std::string>& values, const std::string& text);

// The characters of a string, or the compact JSON text of any other value.
std::string JsonValueText(const rapidjson::Value& value);

// The same, and logs a value that is no string.
std::string StringifyJsonObject(const rapidjson::Value& value);

// Parses text from outside. True for an object that is shallow enough to be written again without
// exhausting the stack. A syntax error is left in `document`.
bool ParseJsonObject(const std::string& text, rapidjson::Document& document);

}  // namespace kry
