#include "common/orvel/json_util.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "base/logging.h"

namespace kry {
namespace {

constexpr int kMaxNesting = 100;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

std::string MapText(const std::map<std::string, std::string>& values) {
  std::string text = "{";
  for (const auto& [key, value] : values) text += "{" + key + "," + value + "}, ";
  return text + "}";
}

bool FitsNesting(const rapidjson::Value& value, int levels_left) {
  if (levels_left < 0) return false;
  if (value.IsArray()) {
    for (const auto& element : value.GetArray()) {
      if (!FitsNesting(element, levels_left - 1)) return false;
    }
  } else if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      if (!FitsNesting(member.value, levels_left - 1)) return false;
    }
  }
  return true;
}

}  // namespace

void map2json(std::string& out, const std::map<std::string, std::string>& values) {
  VLOG(1) << "map2json, kv_map: " << MapText(values);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  for (const auto& [key, value] : values) {
    writer.Key(key.data(), key.size());
    writer.String(value.data(), value.size());
  }
  writer.EndObject();
  out.assign(buffer.GetString(), buffer.GetSize());
  VLOG(1) << "map2json, json_str: " << out;
}

void json2map(std::map<std::string, std::string>& values, const std::string& text) {
  VLOG(1) << "json2map, json_str: " << text;
  values.clear();
  rapidjson::Document document;
  if (ParseJsonObject(text, document)) {
    // Const: rapidjson's mutable member iterators compare ambiguously in C++20.
    for (const auto& member : std::as_const(document).GetObject()) {
      values[JsonValueText(member.name)] = JsonValueText(member.value);
    }
  }
  VLOG(1) << "json2map, kv_map: " << MapText(values);
}

std::string JsonValueText(const rapidjson::Value& value) {
  if (value.IsString()) return {value.GetString(), value.GetStringLength()};
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  value.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

std::string StringifyJsonObject(const rapidjson::Value& value) {
  std::string text = JsonValueText(value);
  if (!value.IsString()) VLOG(0) << "StringifyJsonObject return value: " << text;
  return text;
}

bool ParseJsonObject(const std::string& text, rapidjson::Document& document) {
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return !document.HasParseError() && document.IsObject() && FitsNesting(document, kMaxNesting);
}

}  // namespace kry
