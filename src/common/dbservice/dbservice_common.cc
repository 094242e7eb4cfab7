/*
 * Holds what the table classes share: timestamps, log text that masks keys, the path stem of a
 * host's files, a limiter for failure messages and the check on the borrowed database.
 */
#include "common/dbservice/dbservice_common.h"

#include <algorithm>
#include <ctime>

#include "base/logging.h"
#include "base/time/time.h"

namespace kry::db {

int64_t time_now() { return std::time(nullptr); }

std::string DescribeAttribute(std::string_view name, std::string_view value) {
  // Names must match exactly. The name of a new kind of key has to be added here, or its value
  // shows in the log.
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
  // With `/data` and `a1`, a device gets `/data/krya1` and an app server `/data/kryServera1`.
  if (app_type == LumoApplicationType::Device) return pathname + "/kry" + hostname;
  CHECK(app_type == LumoApplicationType::AppServer);
  return pathname + "/kryServer" + hostname;
}

void StoreFailureReport::Say(std::string_view what, std::string_view reason) {
  const int64_t now = base::TimeTicks::Now().ToInternalValue();
  int64_t last = said_.load();
  // Zero means that nothing was reported yet. After a report at 5 s, a failure at 64 s goes to the
  // verbose log and one at 65 s is due; if several threads get here together, the exchange lets
  // one through.
  const bool due =
      (last == 0 ||
       now - last >= base::TimeDelta::FromSeconds(kIntervalSeconds).InMicroseconds()) &&
      said_.compare_exchange_strong(last, now);
  if (due) {
    LOG(ERROR) << what << reason;
  } else {
    VLOG(1) << what << reason;
  }
}

SQLite::Database* SqliteTable::get_db() const {
  // The constructor accepts null, so a missing database is caught here, at first use.
  CHECK(db_);
  return db_;
}

}  // namespace kry::db
