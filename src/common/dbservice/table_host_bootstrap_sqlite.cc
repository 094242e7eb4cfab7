/*
 * Stores named attributes of a host as text in a table whose name is given at construction. Each
 * public method runs its Impl counterpart inside sqlite_try_catch_decorator, so SQLite errors come
 * back as kFailure; the constructor is outside that and throws. The table name is checked once and
 * then pasted into every statement, while names and values of attributes are bound. No lock is
 * taken here, so the owner has to serialise the calls.
 */
#include "common/dbservice/table_host_bootstrap_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"

namespace kry::db {
namespace {

// Accepts `host_2` but not `2host`, `a-b` or an empty name. The test for empty must come first,
// because front() needs at least one character.
bool IsPlainIdentifier(std::string_view name) {
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kAllowed =
      "0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return !name.empty() && kDigits.find(name.front()) == std::string_view::npos &&
         name.find_first_not_of(kAllowed) == std::string_view::npos;
}

}  // namespace

TableHostBootstrapSqlite::TableHostBootstrapSqlite(SQLite::Database* db,
                                                   const std::string& table_name)
    : SqliteTable(db), table_name_(table_name) {
  // A table name cannot be bound, so it becomes part of every statement's text.
  if (!IsPlainIdentifier(table_name_))
    throw SQLite::Exception("table name is not a plain identifier");
  // Has to follow the check, since init() already puts the name into SQL text.
  init();
}

// `attr_name` is the primary key, so an attribute has at most one row. A table that already exists
// is kept with its rows.
void TableHostBootstrapSqlite::init() {
  get_db()->exec("CREATE TABLE if not exists " + table_name_ +
                 " (attr_name TEXT not null PRIMARY KEY, attr_value TEXT, created INTEGER, "
                 "updated INTEGER)");
}

// A name that is already present breaks the primary key and gives kFailure; the old value stays.
// Changing it takes Update.
int TableHostBootstrapSqlite::Insert(const std::string& attr_name, const std::string& attr_value) {
  VLOG(1) << "Insert";
  // The lambda can capture by reference because the decorator runs it before this method returns.
  return sqlite_try_catch_decorator([&] { return InsertImpl(attr_name, attr_value); });
}

int TableHostBootstrapSqlite::Delete(const std::string& attr_name) {
  VLOG(1) << "Delete";
  return sqlite_try_catch_decorator([&] { return DeleteImpl(attr_name); });
}

int TableHostBootstrapSqlite::Update(const std::string& attr_name, const std::string& attr_value) {
  VLOG(1) << "Update";
  return sqlite_try_catch_decorator([&] { return UpdateImpl(attr_name, attr_value); });
}

// `attr_value` is written only when a row is found, so on kNoRow the caller still has its earlier
// content.
int TableHostBootstrapSqlite::Select(const std::string& attr_name, std::string& attr_value) {
  VLOG(1) << "Select";
  return sqlite_try_catch_decorator([&] { return SelectImpl(attr_name, attr_value); });
}

int TableHostBootstrapSqlite::InsertImpl(const std::string& attr_name,
                                         const std::string& attr_value) {
  VLOG(1) << "TableHostBootstrapSqlite::InsertImpl" << DescribeAttribute(attr_name, attr_value);
  SQLite::Statement statement(*get_db(),
                              "INSERT INTO " + table_name_ +
                                  " (attr_name, attr_value, created, updated) "
                                  "VALUES (@attr_name, @attr_value, @created, @updated)");
  statement.bind("@attr_name", attr_name);
  statement.bind("@attr_value", attr_value);
  // The clock is read once so that `created` and `updated` are equal in a new row.
  const int64_t now = time_now();
  statement.bind("@created", now);
  statement.bind("@updated", now);
  statement.exec();
  return kSuccess;
}

int TableHostBootstrapSqlite::DeleteImpl(const std::string& attr_name) {
  VLOG(1) << "TableHostBootstrapSqlite::DeleteImpl, attr_name: " << attr_name;
  SQLite::Statement statement(*get_db(),
                              "DELETE FROM " + table_name_ + " WHERE attr_name = @attr_name");
  statement.bind("@attr_name", attr_name);
  // The number of deleted rows is not looked at, so a missing attribute also gives kSuccess.
  statement.exec();
  return kSuccess;
}

int TableHostBootstrapSqlite::UpdateImpl(const std::string& attr_name,
                                         const std::string& attr_value) {
  VLOG(1) << "TableHostBootstrapSqlite::UpdateImpl" << DescribeAttribute(attr_name, attr_value);
  SQLite::Statement statement(*get_db(), "UPDATE " + table_name_ +
                                             " SET attr_value = @attr_value, updated = @updated "
                                             "WHERE attr_name = @attr_name");
  statement.bind("@attr_name", attr_name);
  statement.bind("@attr_value", attr_value);
  statement.bind("@updated", time_now());
  // `created` keeps its value. A count of 0 means that no row has this name, and kNoRow (-2) lets
  // the caller tell that from an error (-1) and insert instead.
  return statement.exec() > 0 ? kSuccess : kNoRow;
}

int TableHostBootstrapSqlite::SelectImpl(const std::string& attr_name, std::string& attr_value) {
  SQLite::Statement statement(
      *get_db(), "SELECT attr_value FROM " + table_name_ + " WHERE attr_name == @attr_name");
  statement.bind("@attr_name", attr_name);
  if (!statement.executeStep()) {
    VLOG(1) << "TableHostBootstrapSqlite::SelectImpl, no record with attr_name of " << attr_name;
    return kNoRow;
  }
  attr_value = statement.getColumn("attr_value").getString();
  // Goes through DescribeAttribute, as in the insert and update, so that the value of a key is
  // masked in the log.
  VLOG(1) << "TableHostBootstrapSqlite::SelectImpl" << DescribeAttribute(attr_name, attr_value);
  return kSuccess;
}

}  // namespace kry::db
