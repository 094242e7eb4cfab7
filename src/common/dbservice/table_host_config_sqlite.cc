/*
 * Stores configuration attributes as text in the table `host_config`, one row for each pair of
 * host id and attribute name. Insert, Delete, Update and Select hand their work to Impl methods
 * through sqlite_try_catch_decorator, which turns exceptions into kFailure, whereas a failure to
 * create the table leaves the constructor as an exception. The table name is fixed, so the
 * statements are constants and all variable parts are bound. Nothing here takes a lock.
 */
#include "common/dbservice/table_host_config_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"

namespace kry::db {
namespace {

// All four statements use the placeholders `@host_id` and `@attr_name`, which BindKey fills;
// renaming one means changing it in both places.
constexpr char kInsertSql[] =
    "INSERT INTO host_config (host_id, attr_name, attr_value, created, updated) "
    "VALUES (@host_id, @attr_name, @attr_value, @created, @updated)";
constexpr char kDeleteSql[] =
    "DELETE FROM host_config WHERE host_id = @host_id and attr_name = @attr_name";
// Leaves `created` alone, so that column keeps the time of the insert.
constexpr char kUpdateSql[] =
    "UPDATE host_config SET attr_value = @attr_value, updated = @updated "
    "WHERE host_id = @host_id and attr_name = @attr_name";
constexpr char kSelectSql[] =
    "SELECT attr_value FROM host_config WHERE host_id = @host_id and attr_name = @attr_name";

// For the worker `InsertImpl` and host 255 this gives `TableHostConfigSqlite::InsertImpl, host_id:
// 0xff`.
std::string LogPrefix(const char* worker, uint32_t host_id) {
  return base::StringPrintf("TableHostConfigSqlite::%s, host_id: 0x%x", worker, host_id);
}

// Binds both halves of the primary key. With one left out, SQLite would treat it as NULL, and the
// WHERE clauses would match no row.
void BindKey(SQLite::Statement& statement, uint32_t host_id, const std::string& attr_name) {
  statement.bind("@host_id", host_id);
  statement.bind("@attr_name", attr_name);
}

}  // namespace

// The key is the pair, so hosts 0x10 and 0x11 can both have an attribute `a`, but a second `a` for
// 0x10 is refused.
const char TableHostConfigSqlite::create_table_sqlstr[] =
    "CREATE TABLE if not exists host_config (host_id INTEGER not null, attr_name TEXT not null, "
    "attr_value TEXT, created INTEGER, updated INTEGER, PRIMARY KEY(host_id, attr_name))";

TableHostConfigSqlite::TableHostConfigSqlite(SQLite::Database* db) : SqliteTable(db) { init(); }

void TableHostConfigSqlite::init() { get_db()->exec(create_table_sqlstr); }

// An existing pair of host and name gives kFailure and keeps its old value, because the primary
// key refuses the second row.
int TableHostConfigSqlite::Insert(uint32_t host_id, const std::string& attr_name,
                                  const std::string& attr_value) {
  VLOG(1) << "Insert";
  return sqlite_try_catch_decorator([&] { return InsertImpl(host_id, attr_name, attr_value); });
}

// Succeeds as well when the host has no such attribute; kFailure means that the statement threw.
int TableHostConfigSqlite::Delete(uint32_t host_id, const std::string& attr_name) {
  VLOG(1) << "Delete";
  return sqlite_try_catch_decorator([&] { return DeleteImpl(host_id, attr_name); });
}

int TableHostConfigSqlite::Update(uint32_t host_id, const std::string& attr_name,
                                  const std::string& attr_value) {
  VLOG(1) << "Update";
  return sqlite_try_catch_decorator([&] { return UpdateImpl(host_id, attr_name, attr_value); });
}

// Both kNoRow and a failure to prepare or run the query leave `attr_value` as the caller passed
// it.
int TableHostConfigSqlite::Select(uint32_t host_id, const std::string& attr_name,
                                  std::string& attr_value) {
  VLOG(1) << "Select";
  return sqlite_try_catch_decorator([&] { return SelectImpl(host_id, attr_name, attr_value); });
}

int TableHostConfigSqlite::InsertImpl(uint32_t host_id, const std::string& attr_name,
                                      const std::string& attr_value) {
  VLOG(1) << LogPrefix("InsertImpl", host_id) << DescribeAttribute(attr_name, attr_value);
  SQLite::Statement statement(*get_db(), kInsertSql);
  BindKey(statement, host_id, attr_name);
  statement.bind("@attr_value", attr_value);
  // One reading serves both columns, so a row that was never updated has equal times.
  const int64_t now = time_now();
  statement.bind("@created", now);
  statement.bind("@updated", now);
  statement.exec();
  return kSuccess;
}

int TableHostConfigSqlite::DeleteImpl(uint32_t host_id, const std::string& attr_name) {
  VLOG(1) << LogPrefix("DeleteImpl", host_id) << ", attr_name: " << attr_name;
  SQLite::Statement statement(*get_db(), kDeleteSql);
  BindKey(statement, host_id, attr_name);
  statement.exec();
  return kSuccess;
}

int TableHostConfigSqlite::UpdateImpl(uint32_t host_id, const std::string& attr_name,
                                      const std::string& attr_value) {
  VLOG(1) << LogPrefix("UpdateImpl", host_id) << DescribeAttribute(attr_name, attr_value);
  SQLite::Statement statement(*get_db(), kUpdateSql);
  BindKey(statement, host_id, attr_name);
  statement.bind("@attr_value", attr_value);
  statement.bind("@updated", time_now());
  // The key matches at most one row, so the count is 1 or 0. SQLite also counts a row whose new
  // value equals the old one, so writing the same value again is kSuccess, not kNoRow.
  return statement.exec() > 0 ? kSuccess : kNoRow;
}

int TableHostConfigSqlite::SelectImpl(uint32_t host_id, const std::string& attr_name,
                                      std::string& attr_value) {
  SQLite::Statement statement(*get_db(), kSelectSql);
  BindKey(statement, host_id, attr_name);
  // A missing row is an expected result: it gets a verbose line and kNoRow, and no exception is
  // involved.
  if (!statement.executeStep()) {
    VLOG(1) << "TableHostConfigSqlite::SelectImpl, no record with attr_name of " << attr_name
            << ", host_id: 0x" << std::hex << host_id;
    return kNoRow;
  }
  attr_value = statement.getColumn("attr_value").getString();
  // Logged after the read because the value is needed, with keys masked by DescribeAttribute.
  VLOG(1) << LogPrefix("SelectImpl", host_id) << DescribeAttribute(attr_name, attr_value);
  return kSuccess;
}

}  // namespace kry::db
