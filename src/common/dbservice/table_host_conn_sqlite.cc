#include "common/dbservice/table_host_conn_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"

namespace kry::db {
namespace {

constexpr char kInsertSql[] =
    "INSERT INTO host_conn (id, client_host_id, server_host_id, layer, qos, cipher_suite, created, "
    "updated) VALUES (@id, @client_host_id, @server_host_id, @layer, @qos, @cipher_suite, "
    "@created, @updated)";
constexpr char kDeleteSql[] = "DELETE FROM host_conn WHERE id = @conn_id";
constexpr char kUpdateSql[] =
    "UPDATE host_conn SET client_host_id = @client_host_id, server_host_id = @server_host_id, "
    "layer = @layer, qos = @qos, cipher_suite = @cipher_suite, updated = @updated WHERE id = @id";
constexpr char kSelectSql[] =
    "SELECT id, client_host_id, server_host_id, layer, qos, cipher_suite FROM host_conn "
    "WHERE id = @id";

void LogRow(const char* worker, const HostConnInfo& info) {
  VLOG(1) << "TableHostConnSqlite::" << worker << ", id: " << info.id << ", client_host_id: 0x"
          << std::hex << info.client_host_id << ", server_host_id: 0x" << info.server_host_id
          << std::dec << ", layer: " << info.layer << ", qos: " << info.qos
          << ", cipher_suite: " << info.cipher_suite;
}

void BindRow(SQLite::Statement& statement, const HostConnInfo& info) {
  statement.bind("@id", ToColumn(info.id));
  statement.bind("@client_host_id", info.client_host_id);
  statement.bind("@server_host_id", info.server_host_id);
  statement.bind("@layer", info.layer);
  statement.bind("@qos", info.qos);
  statement.bind("@cipher_suite", info.cipher_suite);
}

}  // namespace

const char TableHostConnSqlite::create_table_sqlstr[] =
    "CREATE TABLE if not exists host_conn (id INTEGER not null PRIMARY KEY, "
    "client_host_id INTEGER, server_host_id INTEGER, layer INTEGER, qos INTEGER, "
    "cipher_suite TEXT, created INTEGER, updated INTEGER)";

TableHostConnSqlite::TableHostConnSqlite(SQLite::Database* db) : SqliteTable(db) { init(); }

void TableHostConnSqlite::init() { get_db()->exec(create_table_sqlstr); }

int TableHostConnSqlite::Insert(const HostConnInfo& info) {
  VLOG(1) << "Insert";
  return sqlite_try_catch_decorator([&] { return InsertImpl(info); });
}

int TableHostConnSqlite::Delete(uint64_t conn_id) {
  VLOG(1) << "Delete";
  return sqlite_try_catch_decorator([&] { return DeleteImpl(conn_id); });
}

int TableHostConnSqlite::Update(const HostConnInfo& info) {
  VLOG(1) << "Update";
  return sqlite_try_catch_decorator([&] { return UpdateImpl(info); });
}

int TableHostConnSqlite::Select(uint64_t conn_id, HostConnInfo& info) {
  VLOG(1) << "Select";
  return sqlite_try_catch_decorator([&] { return SelectImpl(conn_id, info); });
}

int TableHostConnSqlite::InsertImpl(const HostConnInfo& info) {
  LogRow("InsertImpl", info);
  SQLite::Statement statement(*get_db(), kInsertSql);
  BindRow(statement, info);
  const int64_t now = time_now();
  statement.bind("@created", now);
  statement.bind("@updated", now);
  statement.exec();
  return kSuccess;
}

int TableHostConnSqlite::DeleteImpl(uint64_t conn_id) {
  VLOG(1) << "TableHostConnSqlite::DeleteImpl, conn_id: " << conn_id;
  SQLite::Statement statement(*get_db(), kDeleteSql);
  statement.bind("@conn_id", ToColumn(conn_id));
  statement.exec();
  return kSuccess;
}

int TableHostConnSqlite::UpdateImpl(const HostConnInfo& info) {
  LogRow("UpdateImpl", info);
  SQLite::Statement statement(*get_db(), kUpdateSql);
  BindRow(statement, info);
  statement.bind("@updated", time_now());
  return statement.exec() > 0 ? kSuccess : kNoRow;
}

int TableHostConnSqlite::SelectImpl(uint64_t conn_id, HostConnInfo& info) {
  VLOG(1) << "TableHostConnSqlite::SelectImpl , connection_id = 0x" << std::hex << conn_id;
  SQLite::Statement statement(*get_db(), kSelectSql);
  statement.bind("@id", ToColumn(conn_id));
  if (!statement.executeStep()) {
    VLOG(1) << "TableHostConnSqlite::SelectImpl, no record with id: " << conn_id;
    return kNoRow;
  }
  info = {.id = static_cast<uint64_t>(statement.getColumn("id").getInt64()),
          .client_host_id = statement.getColumn("client_host_id").getUInt(),
          .server_host_id = statement.getColumn("server_host_id").getUInt(),
          .layer = statement.getColumn("layer").getInt(),
          .qos = statement.getColumn("qos").getInt(),
          .cipher_suite = statement.getColumn("cipher_suite").getString()};
  return kSuccess;
}

}  // namespace kry::db
