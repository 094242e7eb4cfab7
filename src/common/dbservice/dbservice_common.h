#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/dbservice/database_service_if.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace kry::db {

// Results of table operations.
inline constexpr int kSuccess = DatabaseServiceIf::kSuccess;
inline constexpr int kFailure = DatabaseServiceIf::kFailure;
inline constexpr int kNoRow = -2;

// Names of a connection's keys.
inline constexpr char kTransportKeyName[] = "orvel.key.transport";
inline constexpr char kMasterKeyName[] = "orvel.key.master";
inline constexpr char kAuthKeyName[] = "orvel.key.auth";

// Names of a host's attributes.
inline constexpr char kGatewayAddr[] = "orvel.kry.gateway_addr";
inline constexpr char kL1CryptKey[] = "orvel.kry.l1_crypt_key";
inline constexpr char kL2ClusterId[] = "orvel.kry.l2_cluster_id";
inline constexpr char kL2CryptKey[] = "orvel.kry.l2_crypt_key";
inline constexpr char kL2TargetHostIdCount[] = "orvel.kry.l2_target_id_count";
inline constexpr char kL2TargetHostId[] = "orvel.kry.l2_target_id";
inline constexpr char kSTUNServerHost[] = "orvel.kry.stun_server_host";
inline constexpr char kSTUNServerPort[] = "orvel.kry.stun_server_port";

// What log lines show in place of a key.
inline constexpr char kMaskedValue[] = "******";

// Seconds since the Unix epoch.
int64_t time_now();

// ", attr_name: <name>, attr_value: <value>" for a log line. The value of a key is masked.
std::string DescribeAttribute(std::string_view name, std::string_view value);

// The path of a host's files without their ending.
std::string HostFileStem(const std::string& pathname, const std::string& hostname,
                         LumoApplicationType app_type);

// SQLite has only signed integers; ids and hops keep their bits.
constexpr int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }

// Says that the store failed on standard error, at most once a minute, with the store's own reason,
// and every failure in the verbose log. A full disk fails every write until it has room again, and
// the writers keep trying. One for each table or service object; any thread.
class StoreFailureReport {
 public:
  static constexpr int64_t kIntervalSeconds = 60;

  void Say(std::string_view what, std::string_view reason);

 private:
  // When standard error last heard of a failure, in microseconds of the monotonic clock.
  std::atomic<int64_t> said_{0};
};

// The base of the table classes. A table borrows its database, which must outlive it, takes no lock
// and keeps no statement between calls. Its constructor creates the table when it is missing, and
// throws when that fails.
class SqliteTable {
 public:
  // Fatal when the table was built without a database.
  SQLite::Database* get_db() const;

 protected:
  explicit SqliteTable(SQLite::Database* db) : db_(db) {}
  ~SqliteTable() = default;

 private:
  SQLite::Database* const db_;
};

}  // namespace kry::db
