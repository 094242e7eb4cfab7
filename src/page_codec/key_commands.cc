#include "page_codec/key_commands.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "page_codec/database_file.h"
#include "page_codec/sqlite_key.h"

namespace page_codec {
namespace {

enum class Encoding { kRaw, kHex, kPassphrase };

struct KeyCommand {
  const char* key_name;  // A pragma and a URI parameter.
  const char* rekey_name;
  Encoding encoding;
};

constexpr KeyCommand kKeyCommands[] = {{"key", "rekey", Encoding::kRaw},
                                       {"hexkey", "hexrekey", Encoding::kHex},
                                       {"textkey", "textrekey", Encoding::kPassphrase}};

// The arguments `key` and `nKey` of the key functions.
struct KeyArgument {
  std::string text;
  int size;
};

std::optional<KeyArgument> DecodeKey(const char* value, Encoding encoding) {
  if (encoding == Encoding::kPassphrase) return KeyArgument{value, -1};
  std::string text = value;
  if (encoding == Encoding::kHex && !text.empty()) {
    std::vector<uint8_t> bytes;
    if (!base::HexStringToBytes(text, &bytes)) return std::nullopt;
    text.assign(bytes.begin(), bytes.end());
  }
  return KeyArgument{text, static_cast<int>(text.size())};
}

const char* SchemaOf(sqlite3* db, const DatabaseFile& file) {
  for (int index = 0; const char* schema = sqlite3_db_name(db, index); ++index) {
    if (DatabaseFile::Of(db, schema) == &file) return schema;
  }
  return nullptr;
}

// `message` becomes the pragma's one row, or its error text.
int Answer(char** arguments, int result, const char* message) {
  arguments[0] = sqlite3_mprintf("%s", message);
  return result;
}

int RunKeyPragma(sqlite3* db, DatabaseFile& file, char** arguments, Encoding encoding,
                 decltype(&sqlite3_key_v2) apply) {
  const std::optional<KeyArgument> key = DecodeKey(arguments[2], encoding);
  if (!key) return Answer(arguments, SQLITE_ERROR, "the key is not hexadecimal");
  const int result = apply(db, SchemaOf(db, file), key->text.c_str(), key->size);
  return Answer(arguments, result, result == SQLITE_OK ? "ok" : sqlite3_errstr(result));
}

// SQLite takes any beginning of a mode's name for the mode.
bool NamesWriteAheadLog(const char* mode) {
  return *mode != '\0' && sqlite3_strnicmp(mode, "wal", std::strlen(mode)) == 0;
}

bool ChangesPageSize(DatabaseFile& file, const char* value) {
  const std::optional<uint32_t> stored = file.StoredPageSize();
  return stored && *stored != std::strtoul(value, nullptr, 10);
}

// On a file with pages the request would lie in wait, and change the layout at the next VACUUM.
void ReserveRoomForNonces(sqlite3* db, const char* schema, DatabaseFile& file) {
  if (!file.StoredPageSize() && sqlite3_txn_state(db, schema) != SQLITE_TXN_WRITE) {
    int wanted = file.codec()->slots[kWriteSlot].nonce_size();
    sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &wanted);
  }
  // A negative request only asks. A reserve never shrinks, so it may exceed the wish.
  int reserve = -1;
  sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  file.set_expected_reserve(reserve);
}

}  // namespace

int HandlePragma(sqlite3* db, DatabaseFile& file, char** arguments) {
  const char* const value = arguments[2];
  if (!value) return SQLITE_NOTFOUND;
  const auto is = [&](const char* name) { return sqlite3_stricmp(arguments[1], name) == 0; };

  for (const KeyCommand& command : kKeyCommands) {
    if (is(command.key_name)) {
      return RunKeyPragma(db, file, arguments, command.encoding, sqlite3_key_v2);
    }
    if (is(command.rekey_name)) {
      return RunKeyPragma(db, file, arguments, command.encoding, sqlite3_rekey_v2);
    }
  }
  if (is("journal_mode") && NamesWriteAheadLog(value)) {
    return Answer(arguments, SQLITE_ERROR, "the page codec has no write-ahead log");
  }
  if (is("page_size") && file.keyed() && ChangesPageSize(file, value)) {
    return Answer(arguments, SQLITE_ERROR, "the page size of a keyed database cannot change");
  }
  return SQLITE_NOTFOUND;
}

int ApplyUriKey(const char* path, DatabaseFile& file) {
  for (const KeyCommand& command : kKeyCommands) {
    const char* const value = sqlite3_uri_parameter(path, command.key_name);
    if (!value) continue;
    const std::optional<KeyArgument> key = DecodeKey(value, command.encoding);
    if (!key) return SQLITE_CANTOPEN;
    file.set_codec(MakeCodecState(key->text.c_str(), key->size));
    return file.codec() ? SQLITE_OK : SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int PrepareConnection(sqlite3* db, const char* schema, DatabaseFile& file) {
  ReserveRoomForNonces(db, schema, file);
  // Statement journals and VACUUM's copy do not pass the codec, so they must not reach the disk.
  return sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
}

}  // namespace page_codec
