#pragma once

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/table_host_bootstrap_if.h"

namespace kry::db {

// A table of attributes whose name its creator chooses. Owned by whoever opened the database, who
// also serialises the calls.
class TableHostBootstrapSqlite : public TableHostBootstrapIf, public SqliteTable {
 public:
  // Throws unless `table_name` is a plain identifier.
  TableHostBootstrapSqlite(SQLite::Database* db, const std::string& table_name);

  const std::string& get_table_name() const { return table_name_; }

  int Insert(const std::string& attr_name, const std::string& attr_value) override;
  int Delete(const std::string& attr_name) override;
  int Update(const std::string& attr_name, const std::string& attr_value) override;
  int Select(const std::string& attr_name, std::string& attr_value) override;

 private:
  void init();

  // These throw.
  int InsertImpl(const std::string& attr_name, const std::string& attr_value);
  int DeleteImpl(const std::string& attr_name);
  int UpdateImpl(const std::string& attr_name, const std::string& attr_value);
  int SelectImpl(const std::string& attr_name, std::string& attr_value);

  const std::string table_name_;
};

}  // namespace kry::db
