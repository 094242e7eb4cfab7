#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/dbservice/database_service_if.h"
#include "common/dbservice/next_hop_sqlite_db.h"
#include "common/dbservice/table_host_conn_key_sqlite.h"
#include "common/dbservice/table_host_conn_sqlite.h"

namespace kry {

// The keys with which a connection starts its life. Both ends need the same.
struct ConnectionSeed {
  std::string master_key;
  std::string transport_key;
  std::string auth_key;
  std::string cipher_suite = "1";
};

// The local store in one encrypted SQLite file. Its creator owns it and keeps it alive as long as
// the engines that use it. Any thread may call it; the calls run one at a time, and a save has
// reached the disk when it returns.
class DatabaseService final : public DatabaseServiceIf {
 public:
  // Opens or creates the file. `key` is raw key text (see docs/store.md); an empty one leaves the
  // file unencrypted. Null, after an error line, when the file cannot be used or the key is wrong.
  static std::unique_ptr<DatabaseService> Open(const std::string& path, std::string_view key);

  // Works on a database that is open and keyed. Throws when the tables cannot be created.
  explicit DatabaseService(std::unique_ptr<SQLite::Database> database);
  ~DatabaseService() override;

  // Stores whichever of the keys and the suite the connection lacks, each previous key equal to the
  // current one. What is stored stays, so this may run at every start. False when a key is empty or
  // the write fails.
  [[nodiscard]] bool SeedConnection(uint64_t connection_id, const ConnectionSeed& seed);

  // DatabaseServiceIf. The saves refuse an empty key.
  int GetNextHopInfo(uint64_t connection_id, NextHopInfo& info) override;
  bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) override;
  bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) override;
  int LoadAllKey(uint64_t connection_id, std::string& master_key, std::string& transport_key,
                 std::string& old_transport_key, int64_t& start_time, std::string& auth_key,
                 std::string& old_auth_key) override;
  int SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                 const std::string& auth_key) override;
  int SaveNewKey(uint64_t connection_id, const std::string& transport_key,
                 const std::string& auth_key) override;
  int SaveOldKey(uint64_t connection_id, const std::string& transport_key,
                 const std::string& auth_key) override;
  int LoadCipherSuite(uint64_t connection_id, std::string& cipher_suite) override;

 private:
  enum class KeyAge { kCurrent, kPrevious, kBoth };

  // Takes the mutex, and commits the writes if they return true.
  int WriteAllOrNothing(const std::function<bool()>& writes);
  int SaveKeys(uint64_t connection_id, const std::string& transport_key,
               const std::string& auth_key, KeyAge age);

  // These run inside WriteAllOrNothing().
  bool SaveKey(uint64_t connection_id, const char* name, const std::string& key, KeyAge age);
  bool InsertKey(uint64_t connection_id, const char* name, const std::string& key);
  bool SeedKey(uint64_t connection_id, const char* name, const std::string& key);
  bool SeedCipherSuite(uint64_t connection_id, const std::string& cipher_suite);

  // SQLite's own lock covers neither a transaction nor the count of changed rows.
  std::mutex mutex_;
  const std::unique_ptr<SQLite::Database> database_;
  // A transaction that cannot begin or commit, as on a full disk.
  db::StoreFailureReport write_failures_;
  db::NextHopSqliteDB hops_;
  db::TableHostConnKeySqlite keys_;
  db::TableHostConnSqlite connections_;
};

}  // namespace kry
