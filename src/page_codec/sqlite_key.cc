#include "page_codec/sqlite_key.h"

#include <memory>
#include <string_view>

#include "page_codec/database_file.h"
#include "page_codec/key_commands.h"

namespace page_codec {
namespace {

// Holds the connection's recursive mutex for a scope.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }

 private:
  sqlite3_mutex* const mutex_;
};

// Databases in memory and temporary ones have no file name, and take no codec.
bool HasNamedFile(sqlite3* db, const char* schema) {
  const char* const path = sqlite3_db_filename(db, schema);
  return path && *path != '\0';
}

// `format` has one %w for the name of the database.
int Execute(sqlite3* db, const char* format, const char* schema, sqlite3_callback on_row = nullptr,
            void* context = nullptr) {
  const std::unique_ptr<char, decltype(&sqlite3_free)> sql(sqlite3_mprintf(format, schema),
                                                           sqlite3_free);
  return sql ? sqlite3_exec(db, sql.get(), on_row, context, nullptr) : SQLITE_NOMEM;
}

// Only a journal on disk passes the codec, and can bring back pages under the old key.
int RequireJournalOnDisk(sqlite3* db, const char* schema) {
  bool on_disk = false;
  const auto on_row = [](void* result, int /*columns*/, char** values, char** /*names*/) {
    const std::string_view mode = values[0];
    *static_cast<bool*>(result) = mode == "delete" || mode == "truncate" || mode == "persist";
    return SQLITE_OK;
  };
  const int result = Execute(db, "PRAGMA \"%w\".journal_mode", schema, on_row, &on_disk);
  return result == SQLITE_OK && !on_disk ? SQLITE_ERROR : result;
}

// A VACUUM that is interrupted just as it attaches its copy leaves that attached, and every later
// one on the connection would fail.
void DetachAbandonedCopy(sqlite3* db) {
  constexpr char kCopy[] = "vacuum_db";
  if (sqlite3NameToDb(db, kCopy) >= 0 && !HasNamedFile(db, kCopy)) {
    Execute(db, "DETACH \"%w\"", kCopy);
  }
}

// VACUUM writes every page of the file in one transaction.
int RewriteUnderKey(sqlite3* db, const char* schema, DatabaseFile& file, const void* key,
                    int nKey) {
  DetachAbandonedCopy(db);
  file.BeginRekey(key, nKey);
  const int result = Execute(db, "VACUUM \"%w\"", schema);
  if (file.EndRekey()) return SQLITE_OK;
  return result == SQLITE_OK ? SQLITE_ERROR : result;
}

}  // namespace
}  // namespace page_codec

using page_codec::ConnectionLock;
using page_codec::DatabaseFile;

int sqlite3_key(sqlite3* db, const void* key, int nKey) {
  return sqlite3_key_v2(db, nullptr, key, nKey);
}

int sqlite3_key_v2(sqlite3* db, const char* name, const void* key, int nKey) {
  ConnectionLock lock(db);
  return sqlite3CodecAttach(db, sqlite3NameToDb(db, name), key, nKey);
}

int sqlite3_rekey(sqlite3* db, const void* key, int nKey) {
  return sqlite3_rekey_v2(db, nullptr, key, nKey);
}

int sqlite3_rekey_v2(sqlite3* db, const char* name, const void* key, int nKey) {
  ConnectionLock lock(db);
  const int index = sqlite3NameToDb(db, name);
  const char* const schema = sqlite3_db_name(db, index);
  if (!schema) return SQLITE_ERROR;
  if (!page_codec::HasNamedFile(db, schema)) return SQLITE_OK;
  DatabaseFile* const file = DatabaseFile::Of(db, schema);
  if (!file) return SQLITE_ERROR;

  const int prepared = file->codec() ? page_codec::PrepareConnection(db, schema, *file)
                                     : sqlite3CodecAttach(db, index, nullptr, 0);
  if (prepared != SQLITE_OK) return prepared;
  if (const int result = page_codec::RequireJournalOnDisk(db, schema)) return result;
  return page_codec::RewriteUnderKey(db, schema, *file, key, nKey);
}

int sqlite3NameToDb(sqlite3* db, const char* name) {
  if (!name) return 0;
  ConnectionLock lock(db);
  for (int index = 0; const char* schema = sqlite3_db_name(db, index); ++index) {
    if (sqlite3_stricmp(schema, name) == 0) return index;
  }
  return -1;
}

int sqlite3CodecAttach(sqlite3* db, int index, const void* key, int nKey) {
  ConnectionLock lock(db);
  const char* const schema = sqlite3_db_name(db, index);
  if (!schema) return SQLITE_ERROR;
  if (!page_codec::HasNamedFile(db, schema)) return SQLITE_OK;
  DatabaseFile* const file = DatabaseFile::Of(db, schema);
  if (!file) return SQLITE_ERROR;

  page_codec::CodecStatePtr codec = page_codec::MakeCodecState(key, nKey);
  if (!codec) return SQLITE_NOMEM;
  file->set_codec(std::move(codec));
  return page_codec::PrepareConnection(db, schema, *file);
}

void sqlite3CodecGetKey(sqlite3* db, int index, void** key, int* nKey) {
  ConnectionLock lock(db);
  *key = nullptr;
  *nKey = 0;
  const char* const schema = sqlite3_db_name(db, index);
  DatabaseFile* const file = schema ? DatabaseFile::Of(db, schema) : nullptr;
  if (!file || !file->codec()) return;
  page_codec::KeySlot& slot = file->codec()->slots[page_codec::kWriteSlot];
  *key = slot.text.data();
  *nKey = slot.text_length;
}
