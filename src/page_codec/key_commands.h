#pragma once

// The ways to give a key other than by calling sqlite_key.h: pragmas and URI parameters.

struct sqlite3;

namespace page_codec {

class DatabaseFile;

// Carries out the key pragmas and refuses those that would damage a keyed file. `arguments` are
// those of SQLITE_FCNTL_PRAGMA. SQLITE_NOTFOUND leaves the pragma to SQLite.
int HandlePragma(sqlite3* db, DatabaseFile& file, char** arguments);

// Keys a file that is being opened, if the URI behind `path` has a key.
int ApplyUriKey(const char* path, DatabaseFile& file);

// Readies the connection for a file that has just got its codec.
int PrepareConnection(sqlite3* db, const char* schema, DatabaseFile& file);

}  // namespace page_codec
