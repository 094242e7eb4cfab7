#include "common/conf/lumo_json_differ.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <utility>

#include "base/logging.h"
#include "common/orvel/json_util.h"

namespace kry {

std::vector<LumoJsonDiffItem> LumoJsonDiffer::OnNewVersionCame(const std::string& json) {
  LOG(INFO) << "OnNewVersionCame";
  std::optional<ConfigMap> parsed = Deserialize(json);
  if (!parsed) return {};
  const ConfigMap previous = std::exchange(current_, *parsed);
  return GenerateDiff(previous, *parsed);
}

std::optional<ConfigMap> LumoJsonDiffer::Deserialize(const std::string& json) {
  if (json.empty()) {
    LOG(INFO) << "Deserialize empty string from zookeeper.";
    return ConfigMap();
  }
  rapidjson::Document document;
  if (!ParseJsonObject(json, document)) {
    LOG(INFO) << "DeserializeFATAL ERROR: "
              << (document.HasParseError() ? rapidjson::GetParseError_En(document.GetParseError())
                                           : "Not an object, or nested too deeply.")
              << "!!! wrong json format at [" << document.GetErrorOffset()
              << "] from Zookeeper !!!";
    return std::nullopt;
  }
  ConfigMap items;
  // Const: rapidjson's mutable member iterators compare ambiguously in C++20.
  for (const auto& member : std::as_const(document).GetObject()) {
    const std::string name = JsonValueText(member.name);
    items[name] =
        IsSecretConfigItem(name) ? JsonValueText(member.value) : StringifyJsonObject(member.value);
  }
  return items;
}

std::vector<LumoJsonDiffItem> LumoJsonDiffer::GenerateDiff(const ConfigMap& old_version,
                                                           ConfigMap& new_version) {
  std::vector<LumoJsonDiffItem> diffs;
  for (const auto& [name, old_value] : old_version) {
    const auto kept = new_version.extract(name);
    if (!kept) {
      diffs.push_back({name, LumoJsonDiffItem::kDeleted, ""});
      LOG(INFO) << "GenerateDiff " << name << " DELETED";
    } else if (kept.mapped() != old_value) {
      diffs.push_back({name, LumoJsonDiffItem::kModified, kept.mapped()});
      LOG(INFO) << "GenerateDiff " << name << " MODIFIED " << LoggableConfigValue(name, old_value)
                << "->" << LoggableConfigValue(name, kept.mapped());
    }
  }
  for (const auto& [name, value] : new_version) {
    diffs.push_back({name, LumoJsonDiffItem::kAdded, value});
    LOG(INFO) << "GenerateDiff " << name << " ADDED " << LoggableConfigValue(name, value);
  }
  return diffs;
}

}  // namespace kry
