#include <memory>

#include "base/logging.h"
#include "page_codec/database_file.h"
#include "page_codec/journal_file.h"
#include "page_codec/key_commands.h"
#include "page_codec/sqlite_key.h"

namespace page_codec {
namespace {

constexpr char kVfsName[] = "page_codec";

sqlite3_vfs* g_real_vfs = nullptr;

// The database that a journal belongs to; null when it is a temporary one, which has no codec.
DatabaseFile* DatabaseOfJournal(const char* path) {
  return dynamic_cast<DatabaseFile*>(WrappedFile::From(sqlite3_database_file_object(path)));
}

int Open(sqlite3_vfs* /*vfs*/, const char* path, sqlite3_file* handle, int flags, int* out_flags) {
  handle->pMethods = nullptr;
  if (flags & SQLITE_OPEN_WAL) return SQLITE_CANTOPEN;

  sqlite3_file* const real = WrappedFile::RealFileIn(handle);
  std::unique_ptr<WrappedFile> file;
  if (path && (flags & SQLITE_OPEN_MAIN_DB)) {
    auto database = std::make_unique<DatabaseFile>(real, sqlite3_filename_journal(path));
    if (const int result = ApplyUriKey(path, *database)) return result;
    file = std::move(database);
  } else if (path && (flags & SQLITE_OPEN_MAIN_JOURNAL) && DatabaseOfJournal(path)) {
    file = std::make_unique<JournalFile>(real, DatabaseOfJournal(path));
  } else {
    return g_real_vfs->xOpen(g_real_vfs, path, handle, flags, out_flags);
  }

  real->pMethods = nullptr;
  const int result = g_real_vfs->xOpen(g_real_vfs, path, real, flags, out_flags);
  // SQLite closes whatever has methods, even after a failure.
  if (real->pMethods) WrappedFile::Install(handle, std::move(file));
  return result;
}

// A URI key arrives before there is a connection to prepare, so this runs as each one opens.
int FinishUriKey(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
  DatabaseFile* const file = DatabaseFile::Of(db, "main");
  return file && file->codec() ? PrepareConnection(db, "main", *file) : SQLITE_OK;
}

const char* RegisterVfs() {
  g_real_vfs = sqlite3_vfs_find(nullptr);
  CHECK(g_real_vfs);
  // Everything but opening stays with the default VFS.
  static sqlite3_vfs vfs = *g_real_vfs;
  vfs.zName = kVfsName;
  vfs.szOsFile = WrappedFile::HandleSize(g_real_vfs);
  vfs.xOpen = Open;
  CHECK_EQ(sqlite3_vfs_register(&vfs, /*makeDflt=*/0), SQLITE_OK);
  CHECK_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(FinishUriKey)), SQLITE_OK);
  return kVfsName;
}

}  // namespace

const char* CodecVfsName() {
  static const char* const name = RegisterVfs();
  return name;
}

const char* CodecStyle() { return "page-stream"; }

}  // namespace page_codec
