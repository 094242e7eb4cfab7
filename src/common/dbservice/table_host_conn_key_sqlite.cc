#include "common/dbservice/table_host_conn_key_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cinttypes>
#include <string>

#include "base/logging.h"
#include "base/strings/stringprintf.h"

namespace kry::db {
namespace {

constexpr char kInsertSql[] =
    "INSERT INTO host_conn_key (conn_id, key_name, key_type, key_value, last_expired_value, "
    "created, updated) VALUES (@conn_id, @key_name, @key_type, @key_value, @last_expired_value, "
    "@created, @updated)";
constexpr char kDeleteAllSql[] = "DELETE FROM host_conn_key WHERE conn_id = @conn_id";
constexpr char kDeleteOneSql[] =
    "DELETE FROM host_conn_key WHERE conn_id = @conn_id and key_name = @key_name";
constexpr char kSelectOneSql[] =
    "SELECT conn_id, key_name, key_type, key_value, last_expired_value, created, updated "
    "FROM host_conn_key WHERE conn_id == @conn_id and key_name == @key_name";
constexpr char kSelectAllSql[] =
    "SELECT conn_id, key_name, key_type, key_value, last_expired_value, created, updated "
    "FROM host_conn_key WHERE conn_id == @conn_id";

std::string UpdateSql(const HostConnKeyInfo& info) {
  std::string sql = "UPDATE host_conn_key SET ";
  if (!info.key_type.empty()) sql += "key_type = @key_type, ";
  if (!info.key_value.empty()) sql += "key_value = @key_value, ";
  if (!info.last_expired_value.empty()) sql += "last_expired_value = @last_expired_value, ";
  return sql + "updated = @updated WHERE conn_id = @conn_id and key_name = @key_name";
}

void BindUnlessEmpty(SQLite::Statement& statement, const char* name, const std::string& value) {
  if (!value.empty()) statement.bind(name, value);
}

HostConnKeyInfo ReadRow(SQLite::Statement& statement) {
  return {.conn_id = static_cast<uint64_t>(statement.getColumn("conn_id").getInt64()),
          .key_name = statement.getColumn("key_name").getString(),
          .key_type = statement.getColumn("key_type").getString(),
          .key_value = statement.getColumn("key_value").getString(),
          .last_expired_value = statement.getColumn("last_expired_value").getString(),
          .created = statement.getColumn("created").getInt64(),
          .updated = statement.getColumn("updated").getInt64()};
}

std::string LogPrefix(const char* operation, uint64_t conn_id) {
  return base::StringPrintf(" TableHostConnKeySqlite::%s, connection_id = 0x%" PRIx64, operation,
                            conn_id);
}

std::string DescribeRow(const char* operation, const HostConnKeyInfo& info) {
  return LogPrefix(operation, info.conn_id) + ", key_name: " + info.key_name +
         ", key_type: " + info.key_type + ", key_value: " + kMaskedValue +
         ", last_expired_value: " + kMaskedValue;
}

}  // namespace

const char TableHostConnKeySqlite::create_table_sqlstr[] =
    "CREATE TABLE if not exists host_conn_key (conn_id INTEGER not null, key_name TEXT not null, "
    "key_type TEXT, key_value TEXT, last_expired_value TEXT, created INTEGER, updated INTEGER, "
    "PRIMARY KEY(conn_id, key_name))";

TableHostConnKeySqlite::TableHostConnKeySqlite(SQLite::Database* db) : SqliteTable(db) { init(); }

void TableHostConnKeySqlite::init() { get_db()->exec(create_table_sqlstr); }

template <typename Operation>
int TableHostConnKeySqlite::Run(const char* name, Operation operation) {
  LOG_CATEGORY(log_, "TableHostConnKeySqlite::%s, begin", name);
  try {
    return operation();
  } catch (const SQLite::Exception& error) {
    LOG_CATEGORY(log_, "SQLite::Exception: %s", error.what());
    failures_.Say(
        std::string("the store cannot use its keys: TableHostConnKeySqlite::") + name + ", ",
        error.what());
  } catch (const std::exception& error) {
    LOG_CATEGORY(log_, "exception: %s", error.what());
    failures_.Say(
        std::string("the store cannot use its keys: TableHostConnKeySqlite::") + name + ", ",
        error.what());
  } catch (...) {
    LOG_CATEGORY(log_, "unknown exception");
  }
  LOG_CATEGORY(log_, "TableHostConnKeySqlite::%s, Fail", name);
  return kFailure;
}

int TableHostConnKeySqlite::Succeed(const char* name) {
  LOG_CATEGORY(log_, "TableHostConnKeySqlite::%s, OK", name);
  return kSuccess;
}

int TableHostConnKeySqlite::Insert(const HostConnKeyInfo& info) {
  return Run("Insert", [&] {
    VLOG(1) << DescribeRow("Insert", info);
    SQLite::Statement statement(*get_db(), kInsertSql);
    const int64_t now = time_now();
    statement.bind("@conn_id", ToColumn(info.conn_id));
    statement.bind("@key_name", info.key_name);
    statement.bind("@key_type", info.key_type);
    statement.bind("@key_value", info.key_value);
    statement.bind("@last_expired_value", info.last_expired_value);
    statement.bind("@created", now);
    statement.bind("@updated", now);
    statement.exec();
    return Succeed("Insert");
  });
}

int TableHostConnKeySqlite::Delete(uint64_t conn_id, const std::string& key_name) {
  return Run("Delete", [&] {
    VLOG(1) << LogPrefix("Delete", conn_id) << ", key_name: " << key_name;
    SQLite::Statement statement(*get_db(), kDeleteOneSql);
    statement.bind("@conn_id", ToColumn(conn_id));
    statement.bind("@key_name", key_name);
    statement.exec();
    return Succeed("Delete");
  });
}

int TableHostConnKeySqlite::Delete(uint64_t conn_id) {
  return Run("Delete", [&] {
    VLOG(1) << LogPrefix("Delete", conn_id);
    SQLite::Statement statement(*get_db(), kDeleteAllSql);
    statement.bind("@conn_id", ToColumn(conn_id));
    statement.exec();
    return Succeed("Delete");
  });
}

int TableHostConnKeySqlite::Update(const HostConnKeyInfo& info) {
  return Run("Update", [&] {
    VLOG(1) << " TableHostConnKeySqlite::Update, connection_id = 0x [" << std::hex << info.conn_id
            << "], key_name: [" << info.key_name << "], key_type: [" << info.key_type
            << "], key_value: [" << kMaskedValue << "], last_expired_value: [" << kMaskedValue
            << "]";
    const std::string sql = UpdateSql(info);
    VLOG(1) << " TableHostConnKeySqlite::Updatesql:[" << sql << "]";
    SQLite::Statement statement(*get_db(), sql);
    statement.bind("@conn_id", ToColumn(info.conn_id));
    statement.bind("@key_name", info.key_name);
    BindUnlessEmpty(statement, "@key_type", info.key_type);
    BindUnlessEmpty(statement, "@key_value", info.key_value);
    BindUnlessEmpty(statement, "@last_expired_value", info.last_expired_value);
    statement.bind("@updated", time_now());
    return statement.exec() > 0 ? Succeed("Update") : kNoRow;
  });
}

int TableHostConnKeySqlite::Select(uint64_t conn_id, const std::string& key_name,
                                   HostConnKeyInfo& info) {
  return Run("Select", [&] {
    VLOG(1) << LogPrefix("Select", conn_id) << ", key_name: " << key_name;
    SQLite::Statement statement(*get_db(), kSelectOneSql);
    statement.bind("@conn_id", ToColumn(conn_id));
    statement.bind("@key_name", key_name);
    if (!statement.executeStep()) {
      LOG_CATEGORY(log_,
                   "TableHostConnKeySqlite::Select, no row with conn_id %" PRIu64 ", key_name %s",
                   conn_id, key_name.c_str());
      return kNoRow;
    }
    info = ReadRow(statement);
    VLOG(1) << DescribeRow("Select", info);
    return Succeed("Select");
  });
}

int TableHostConnKeySqlite::Select(uint64_t conn_id, HostConnKeyInfo& master,
                                   HostConnKeyInfo& transport, HostConnKeyInfo& auth) {
  return Run("Select", [&] {
    VLOG(1) << LogPrefix("Select", conn_id);
    SQLite::Statement statement(*get_db(), kSelectAllSql);
    statement.bind("@conn_id", ToColumn(conn_id));
    while (statement.executeStep()) {
      const std::string key_name = statement.getColumn("key_name").getString();
      if (key_name == kMasterKeyName) {
        SetKeyInfo(statement, master);
      } else if (key_name == kTransportKeyName) {
        SetKeyInfo(statement, transport);
      } else if (key_name == kAuthKeyName) {
        SetKeyInfo(statement, auth);
      } else {
        VLOG(0) << LogPrefix("Select", conn_id) << ", unknown key_name: " << key_name;
      }
    }
    return kSuccess;
  });
}

void TableHostConnKeySqlite::SetKeyInfo(SQLite::Statement& statement, HostConnKeyInfo& info) {
  info = ReadRow(statement);
  VLOG(1) << DescribeRow("SetKeyInfo", info);
  Succeed("SetKeyInfo");
}

}  // namespace kry::db
