#include "common/conf/zookeeper/zookeeper_log_text.h"

#include <rapidjson/document.h>
#include <zookeeper/zookeeper.h>

#include "common/conf/config_text.h"
#include "common/orvel/json_util.h"

namespace kry {

const char* State2String(int state) {
  if (state == 0) return "CLOSED_STATE";
  if (state == ZOO_CONNECTING_STATE) return "CONNECTING_STATE";
  if (state == ZOO_ASSOCIATING_STATE) return "ASSOCIATING_STATE";
  if (state == ZOO_CONNECTED_STATE) return "CONNECTED_STATE";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "EXPIRED_SESSION_STATE";
  if (state == ZOO_AUTH_FAILED_STATE) return "AUTH_FAILED_STATE";
  return "INVALID_STATE";
}

const char* Type2String(int type) {
  if (type == ZOO_CREATED_EVENT) return "CREATED_EVENT";
  if (type == ZOO_DELETED_EVENT) return "DELETED_EVENT";
  if (type == ZOO_CHANGED_EVENT) return "CHANGED_EVENT";
  if (type == ZOO_CHILD_EVENT) return "CHILD_EVENT";
  if (type == ZOO_SESSION_EVENT) return "SESSION_EVENT";
  if (type == ZOO_NOTWATCHING_EVENT) return "NOTWATCHING_EVENT";
  return "UNKNOWN_EVENT_TYPE";
}

std::string LoggableCredential(const std::string& auth) {
  const size_t colon = auth.find(':');
  return colon == std::string::npos ? kSecretMask : auth.substr(0, colon + 1) + kSecretMask;
}

std::string LoggableDocument(const std::string& json) {
  if (json.empty()) return json;
  rapidjson::Document document;
  if (!ParseJsonObject(json, document)) return kSecretMask;
  bool masked = false;
  // By index: rapidjson's mutable member iterators compare ambiguously in C++20.
  for (rapidjson::SizeType i = 0; i < document.MemberCount(); ++i) {
    rapidjson::Value::Member& member = document.MemberBegin()[i];
    if (!IsSecretConfigItem(JsonValueText(member.name))) continue;
    member.value.SetString(kSecretMask);
    masked = true;
  }
  return masked ? JsonValueText(document) : json;
}

}  // namespace kry
