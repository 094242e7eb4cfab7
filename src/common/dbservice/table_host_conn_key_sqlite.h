#pragma once

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/table_host_conn_key_if.h"
#include "common/util/log_item.h"

namespace kry::db {

// The table `host_conn_key`. Owned by whoever opened the database, who also serialises the calls.
class TableHostConnKeySqlite : public TableHostConnKeyIf, public SqliteTable {
 public:
  explicit TableHostConnKeySqlite(SQLite::Database* db);

  int Insert(const HostConnKeyInfo& info) override;
  int Delete(uint64_t conn_id, const std::string& key_name) override;
  int Delete(uint64_t conn_id) override;
  int Update(const HostConnKeyInfo& info) override;
  int Select(uint64_t conn_id, const std::string& key_name, HostConnKeyInfo& info) override;
  int Select(uint64_t conn_id, HostConnKeyInfo& master, HostConnKeyInfo& transport,
             HostConnKeyInfo& auth) override;

 private:
  static const char create_table_sqlstr[];

  void init();
  void SetKeyInfo(SQLite::Statement& statement, HostConnKeyInfo& info);

  // Logs the start of the operation and runs it; an exception becomes kFailure.
  template <typename Operation>
  int Run(const char* name, Operation operation);
  // Logs the success of the operation and returns kSuccess.
  int Succeed(const char* name);

  LogItem log_{LogItem::kInfo, "module", "TableHostConnKeySqlite", LogItem::kOff};
  // A key that the store cannot keep is said, whatever the category.
  StoreFailureReport failures_;
};

}  // namespace kry::db
