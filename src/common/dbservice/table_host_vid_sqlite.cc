#include "common/dbservice/table_host_vid_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"

namespace kry::db {
namespace {

constexpr char kInsertSql[] =
    "INSERT INTO host_vid (host_id, real_host_id, vid_type) "
    "VALUES (@host_id, @real_host_id, @vid_type)";
constexpr char kDeleteSql[] = "DELETE FROM host_vid WHERE host_id = @host_id";
constexpr char kUpdateSql[] =
    "UPDATE host_vid SET real_host_id = @real_host_id, vid_type = @vid_type "
    "WHERE host_id = @host_id";
constexpr char kSelectSql[] =
    "SELECT host_id, real_host_id, vid_type FROM host_vid WHERE host_id = @host_id";

void LogRow(const char* worker, const HostVidInfo& info) {
  VLOG(1) << "TableHostVidSqlite::" << worker << ", host_id: 0x" << std::hex << info.host_id
          << ", real_host_id: 0x" << info.real_host_id << ", vid_type: " << info.vid_type;
}

void BindRow(SQLite::Statement& statement, const HostVidInfo& info) {
  statement.bind("@host_id", info.host_id);
  statement.bind("@real_host_id", info.real_host_id);
  statement.bind("@vid_type", info.vid_type);
}

}  // namespace

const char TableHostVidSqlite::create_table_sqlstr[] =
    "CREATE TABLE if not exists host_vid (host_id INTEGER not null PRIMARY KEY, "
    "real_host_id INTEGER not null, vid_type TEXT)";

TableHostVidSqlite::TableHostVidSqlite(SQLite::Database* db) : SqliteTable(db) { init(); }

void TableHostVidSqlite::init() { get_db()->exec(create_table_sqlstr); }

int TableHostVidSqlite::Insert(const HostVidInfo& info) {
  VLOG(1) << "Insert";
  return sqlite_try_catch_decorator([&] { return InsertImpl(info); });
}

int TableHostVidSqlite::Delete(uint32_t host_id) {
  VLOG(1) << "Delete";
  return sqlite_try_catch_decorator([&] { return DeleteImpl(host_id); });
}

int TableHostVidSqlite::Update(const HostVidInfo& info) {
  VLOG(1) << "Update";
  return sqlite_try_catch_decorator([&] { return UpdateImpl(info); });
}

int TableHostVidSqlite::Select(uint32_t host_id, HostVidInfo& info) {
  VLOG(1) << "Select";
  return sqlite_try_catch_decorator([&] { return SelectImpl(host_id, info); });
}

int TableHostVidSqlite::InsertImpl(const HostVidInfo& info) {
  LogRow("InsertImpl", info);
  SQLite::Statement statement(*get_db(), kInsertSql);
  BindRow(statement, info);
  statement.exec();
  return kSuccess;
}

int TableHostVidSqlite::DeleteImpl(uint32_t host_id) {
  VLOG(1) << "TableHostVidSqlite::DeleteImpl, host_id: " << host_id;
  SQLite::Statement statement(*get_db(), kDeleteSql);
  statement.bind("@host_id", host_id);
  statement.exec();
  return kSuccess;
}

int TableHostVidSqlite::UpdateImpl(const HostVidInfo& info) {
  LogRow("UpdateImpl", info);
  SQLite::Statement statement(*get_db(), kUpdateSql);
  BindRow(statement, info);
  return statement.exec() > 0 ? kSuccess : kNoRow;
}

int TableHostVidSqlite::SelectImpl(uint32_t host_id, HostVidInfo& info) {
  VLOG(1) << "TableHostVidSqlite::SelectImpl, host_id: 0x" << std::hex << host_id;
  SQLite::Statement statement(*get_db(), kSelectSql);
  statement.bind("@host_id", host_id);
  if (!statement.executeStep()) {
    VLOG(1) << "TableHostVidSqlite::SelectImpl, no record with host_id: 0x" << std::hex << host_id;
    return kNoRow;
  }
  info = {.host_id = statement.getColumn("host_id").getUInt(),
          .real_host_id = statement.getColumn("real_host_id").getUInt(),
          .vid_type = statement.getColumn("vid_type").getString()};
  return kSuccess;
}

}  // namespace kry::db
