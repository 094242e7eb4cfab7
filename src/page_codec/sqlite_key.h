#pragma once

// Keys for SQLite databases. docs/store.md has the forms of a key and the limits.
//
//   sqlite3_open_v2(path, &db, flags, page_codec::CodecVfsName());
//   sqlite3_key(db, key, size);
//
// A negative `nKey` makes `key` a zero-terminated passphrase; a null or empty key means none.
// Results are SQLite's codes: SQLITE_ERROR for an unknown database, and for a file that was opened
// through another VFS. A wrong key shows only at the first read.

struct sqlite3;

namespace page_codec {

// The VFS through which a database must be opened to take a key. The first call registers it.
const char* CodecVfsName();

// A short text that names the kind of codec.
const char* CodecStyle();

}  // namespace page_codec

extern "C" {

// A null `name` is the main database. Key a database before anything reads it.
int sqlite3_key(sqlite3* db, const void* key, int nKey);
int sqlite3_key_v2(sqlite3* db, const char* name, const void* key, int nKey);

// Rewrites the whole file under the new key. After a failure or a crash the old key still holds.
int sqlite3_rekey(sqlite3* db, const void* key, int nKey);
int sqlite3_rekey_v2(sqlite3* db, const char* name, const void* key, int nKey);

// The index of a database, or -1.
int sqlite3NameToDb(sqlite3* db, const char* name);
int sqlite3CodecAttach(sqlite3* db, int index, const void* key, int nKey);
// Raw key text that gives another database the same key; valid until this one's key changes.
void sqlite3CodecGetKey(sqlite3* db, int index, void** key, int* nKey);
}
