#pragma once

#include <string>

#include "common/dbservice/database_service_if.h"

namespace kry {

// What a device presents when it asks to be provisioned.
struct EapProvRequest {
  std::string user_uuid;
  std::string pin_code;
  std::string nonce;
  std::string key_param;
  std::string device_info;
};

enum class EapAuthenticateResult : int { kAccepted = 0, kRejected = 1 };

// The file of a host's bootstrap tables.
std::string get_provision_db_path(const std::string& pathname, const std::string& hostname,
                                  LumoApplicationType app_type);

// Applications are told no more than that it failed: always -1.
int ToLumoError(EapAuthenticateResult result);

}  // namespace kry
