#include "common/dbservice/dbservice_common.h"

#include <algorithm>
#include <ctime>

#include "base/logging.h"

namespace kry::db {

int64_t time_now() { return std::time(nullptr); }

std::string DescribeAttribute(std::string_view name, std::string_view value) {
  static constexpr std::string_view kSecretNames[] = {kTransportKeyName, kMasterKeyName,
                                                      kAuthKeyName, kL1CryptKey, kL2CryptKey};
  const bool secret = std::ranges::find(kSecretNames, name) != std::end(kSecretNames);
  return std::string(", attr_name: ")
      .append(name)
      .append(", attr_value: ")
      .append(secret ? kMaskedValue : value);
}

std::string HostFileStem(const std::string& pathname, const std::string& hostname,
                         LumoApplicationType app_type) {
  if (app_type == LumoApplicationType::Device) return pathname + "/kry" + hostname;
  CHECK(app_type == LumoApplicationType::AppServer);
  return pathname + "/kryServer" + hostname;
}

SQLite::Database* SqliteTable::get_db() const {
  CHECK(db_);
  return db_;
}

}  // namespace kry::db
