#pragma once

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/table_host_vid_if.h"

namespace kry::db {

// The table `host_vid`. Owned by whoever opened the database, who also serialises the calls.
class TableHostVidSqlite : public TableHostVidIf, public SqliteTable {
 public:
  explicit TableHostVidSqlite(SQLite::Database* db);

  int Insert(const HostVidInfo& info) override;
  int Delete(uint32_t host_id) override;
  int Update(const HostVidInfo& info) override;
  int Select(uint32_t host_id, HostVidInfo& info) override;

 private:
  static const char create_table_sqlstr[];

  void init();

  // These throw.
  int InsertImpl(const HostVidInfo& info);
  int DeleteImpl(uint32_t host_id);
  int UpdateImpl(const HostVidInfo& info);
  int SelectImpl(uint32_t host_id, HostVidInfo& info);
};

}  // namespace kry::db
