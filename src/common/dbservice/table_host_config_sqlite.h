#pragma once

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/table_host_config_if.h"

namespace kry::db {

// The table `host_config`. Owned by whoever opened the database, who also serialises the calls.
class TableHostConfigSqlite : public TableHostConfigIf, public SqliteTable {
 public:
  explicit TableHostConfigSqlite(SQLite::Database* db);

  int Insert(uint32_t host_id, const std::string& attr_name,
             const std::string& attr_value) override;
  int Delete(uint32_t host_id, const std::string& attr_name) override;
  int Update(uint32_t host_id, const std::string& attr_name,
             const std::string& attr_value) override;
  int Select(uint32_t host_id, const std::string& attr_name, std::string& attr_value) override;

 private:
  static const char create_table_sqlstr[];

  void init();

  // These throw.
  int InsertImpl(uint32_t host_id, const std::string& attr_name, const std::string& attr_value);
  int DeleteImpl(uint32_t host_id, const std::string& attr_name);
  int UpdateImpl(uint32_t host_id, const std::string& attr_name, const std::string& attr_value);
  int SelectImpl(uint32_t host_id, const std::string& attr_name, std::string& attr_value);
};

}  // namespace kry::db
