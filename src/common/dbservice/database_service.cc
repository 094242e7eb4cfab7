#include "common/dbservice/database_service.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "base/logging.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"
#include "page_codec/sqlite_key.h"

namespace kry {
namespace {

// How long a call waits while another process has the file locked.
constexpr int kBusyTimeoutMs = 2000;

std::unique_ptr<SQLite::Database> OpenDatabase(const std::string& path, std::string_view key) {
  auto database =
      std::make_unique<SQLite::Database>(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                         kBusyTimeoutMs, page_codec::CodecVfsName());
  if (key.empty()) return database;
  const int result = sqlite3_key(database->getHandle(), key.data(), static_cast<int>(key.size()));
  if (result != SQLite::OK) throw SQLite::Exception("the key cannot be applied", result);
  return database;
}

}  // namespace

std::unique_ptr<DatabaseService> DatabaseService::Open(const std::string& path,
                                                       std::string_view key) {
  try {
    // SQLite would take an empty path for a temporary file, and everything would be lost at exit.
    if (path.empty()) throw SQLite::Exception("the path is empty");
    return std::make_unique<DatabaseService>(OpenDatabase(path, key));
  } catch (const SQLite::Exception& error) {
    LOG(ERROR) << "cannot open the store " << path << ": " << error.what();
    return nullptr;
  }
}

DatabaseService::DatabaseService(std::unique_ptr<SQLite::Database> database)
    : database_(std::move(database)),
      hops_(database_.get()),
      keys_(database_.get()),
      connections_(database_.get()) {}

DatabaseService::~DatabaseService() = default;

bool DatabaseService::SeedConnection(uint64_t connection_id, const ConnectionSeed& seed) {
  if (seed.master_key.empty() || seed.transport_key.empty() || seed.auth_key.empty()) return false;
  const auto writes = [&] {
    return SeedKey(connection_id, db::kMasterKeyName, seed.master_key) &&
           SeedKey(connection_id, db::kTransportKeyName, seed.transport_key) &&
           SeedKey(connection_id, db::kAuthKeyName, seed.auth_key) &&
           SeedCipherSuite(connection_id, seed.cipher_suite);
  };
  return WriteAllOrNothing(writes) == kSuccess;
}

int DatabaseService::GetNextHopInfo(uint64_t connection_id, NextHopInfo& info) {
  std::lock_guard lock(mutex_);
  return hops_.GetNextHopInfo(connection_id, info);
}

bool DatabaseService::SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) {
  std::lock_guard lock(mutex_);
  return hops_.SaveNextSendHopInfo(connection_id, next_send_hop);
}

bool DatabaseService::SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) {
  std::lock_guard lock(mutex_);
  return hops_.SaveNextRecvHopInfo(connection_id, next_recv_hop);
}

int DatabaseService::LoadAllKey(uint64_t connection_id, std::string& master_key,
                                std::string& transport_key, std::string& old_transport_key,
                                int64_t& start_time, std::string& auth_key,
                                std::string& old_auth_key) {
  std::lock_guard lock(mutex_);
  db::HostConnKeyInfo master, transport, auth;
  if (keys_.Select(connection_id, master, transport, auth) != kSuccess) return kFailure;
  if (master.key_name.empty() || transport.key_name.empty() || auth.key_name.empty()) {
    return kFailure;
  }
  master_key = master.key_value;
  transport_key = transport.key_value;
  old_transport_key = transport.last_expired_value;
  // `created` would be the age of the row, which outlives many keys.
  start_time = transport.updated;
  auth_key = auth.key_value;
  old_auth_key = auth.last_expired_value;
  return kSuccess;
}

int DatabaseService::SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                                const std::string& auth_key) {
  return SaveKeys(connection_id, transport_key, auth_key, KeyAge::kBoth);
}

int DatabaseService::SaveNewKey(uint64_t connection_id, const std::string& transport_key,
                                const std::string& auth_key) {
  return SaveKeys(connection_id, transport_key, auth_key, KeyAge::kCurrent);
}

int DatabaseService::SaveOldKey(uint64_t connection_id, const std::string& transport_key,
                                const std::string& auth_key) {
  return SaveKeys(connection_id, transport_key, auth_key, KeyAge::kPrevious);
}

int DatabaseService::LoadCipherSuite(uint64_t connection_id, std::string& cipher_suite) {
  std::lock_guard lock(mutex_);
  db::HostConnInfo connection;
  if (connections_.Select(connection_id, connection) != kSuccess) return kFailure;
  cipher_suite = connection.cipher_suite;
  return kSuccess;
}

int DatabaseService::WriteAllOrNothing(const std::function<bool()>& writes) {
  std::lock_guard lock(mutex_);
  return db::sqlite_try_catch_decorator([&] {
    try {
      SQLite::Transaction transaction(*database_, SQLite::TransactionBehavior::IMMEDIATE);
      if (!writes()) return kFailure;
      transaction.commit();
      return kSuccess;
    } catch (const std::exception& error) {
      // The transaction has rolled back as it went.
      write_failures_.Say("the store cannot write: ", error.what());
      return kFailure;
    }
  });
}

int DatabaseService::SaveKeys(uint64_t connection_id, const std::string& transport_key,
                              const std::string& auth_key, KeyAge age) {
  // The table would keep the stored key and report success.
  if (transport_key.empty() || auth_key.empty()) return kFailure;
  return WriteAllOrNothing([&] {
    return SaveKey(connection_id, db::kTransportKeyName, transport_key, age) &&
           SaveKey(connection_id, db::kAuthKeyName, auth_key, age);
  });
}

bool DatabaseService::SaveKey(uint64_t connection_id, const char* name, const std::string& key,
                              KeyAge age) {
  db::HostConnKeyInfo row = {.conn_id = connection_id, .key_name = name};
  if (age != KeyAge::kPrevious) row.key_value = key;
  if (age != KeyAge::kCurrent) row.last_expired_value = key;
  const int result = keys_.Update(row);
  return result == db::kNoRow ? InsertKey(connection_id, name, key) : result == kSuccess;
}

// A new row gets the key in both columns, so that no load can install an empty one.
bool DatabaseService::InsertKey(uint64_t connection_id, const char* name, const std::string& key) {
  const db::HostConnKeyInfo row = {
      .conn_id = connection_id, .key_name = name, .key_value = key, .last_expired_value = key};
  return keys_.Insert(row) == kSuccess;
}

bool DatabaseService::SeedKey(uint64_t connection_id, const char* name, const std::string& key) {
  db::HostConnKeyInfo stored;
  const int result = keys_.Select(connection_id, name, stored);
  return result == db::kNoRow ? InsertKey(connection_id, name, key) : result == kSuccess;
}

bool DatabaseService::SeedCipherSuite(uint64_t connection_id, const std::string& cipher_suite) {
  db::HostConnInfo stored;
  const int result = connections_.Select(connection_id, stored);
  if (result != db::kNoRow) return result == kSuccess;
  return connections_.Insert({.id = connection_id, .cipher_suite = cipher_suite}) == kSuccess;
}

}  // namespace kry
