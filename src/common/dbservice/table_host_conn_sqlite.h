#pragma once

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/table_host_conn_if.h"

namespace kry::db {

// The table `host_conn`. Owned by whoever opened the database, who also serialises the calls.
class TableHostConnSqlite : public TableHostConnIf, public SqliteTable {
 public:
  explicit TableHostConnSqlite(SQLite::Database* db);

  int Insert(const HostConnInfo& info) override;
  int Delete(uint64_t conn_id) override;
  int Update(const HostConnInfo& info) override;
  int Select(uint64_t conn_id, HostConnInfo& info) override;

 private:
  static const char create_table_sqlstr[];

  void init();

  // These throw.
  int InsertImpl(const HostConnInfo& info);
  int DeleteImpl(uint64_t conn_id);
  int UpdateImpl(const HostConnInfo& info);
  int SelectImpl(uint64_t conn_id, HostConnInfo& info);
};

}  // namespace kry::db
