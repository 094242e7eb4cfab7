/*
 * Runs the SQLite table classes directly, mostly on one in-memory database, and checks their
 * result codes, the values they give back and what they log. Constructing a table object creates
 * its table, so the tests start with the constructors. A result of 0 means done and -1 that the
 * operation failed; a missing row gives -2, except in the next-hop table, where reading one gives
 * -1. The last test uses a file instead, so that the sqlite3 shell can print the schemas.
 */
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/dbservice/next_hop_sqlite_db.h"
#include "common/dbservice/sqlite_try_catch_decorator.h"
#include "common/dbservice/table_host_bootstrap_sqlite.h"
#include "common/dbservice/table_host_config_sqlite.h"
#include "common/dbservice/table_host_conn_key_sqlite.h"
#include "common/dbservice/table_host_conn_sqlite.h"
#include "common/dbservice/table_host_vid_sqlite.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace kry::db {
namespace {

using namespace std::string_literals;

// Has the top bit set, so as a signed SQLite integer it is -9223372036854775807.
constexpr uint64_t kBigId = 0x8000'0000'0000'0001;
// Three bytes with a null in the middle; code that treats values as C strings would cut it down to
// "a".
const std::string kBinary = "a\0\xff"s;

class Tables : public testing::Test {
 protected:
  int64_t Number(const char* sql) { return db_.execAndGet(sql).getInt64(); }

  // An in-memory database lives as long as its connection. The tables borrow this pointer, and as
  // locals of a test they are destroyed first.
  SQLite::Database db_{":memory:", SQLite::OPEN_READWRITE};
};

TEST_F(Tables, NextHop) {
  NextHopSqliteDB table(&db_);
  // Filled in advance, so that the failed read can be seen to leave the fields alone.
  NextHopInfo info = {7, 8, 9};
  EXPECT_EQ(table.GetNextHopInfo(1, info), -1);
  EXPECT_EQ(info.next_recv_hop, 9u);
  // Updating a row that does not exist succeeds without adding one, as the next read shows; the
  // other tables answer -2 here.
  EXPECT_EQ(table.UpdateNextHopInfo(info), 0);
  EXPECT_EQ(table.GetNextHopInfo(7, info), -1);

  // Each save creates the row if needed and otherwise touches its own column only: the 5 is still
  // there after the 6 is saved. AddNextHopInfo() refuses an existing row and changes neither.
  ASSERT_TRUE(table.SaveNextRecvHopInfo(kBigId, 5));
  ASSERT_TRUE(table.SaveNextSendHopInfo(kBigId, 6));
  EXPECT_EQ(table.AddNextHopInfo({kBigId, 1, 1}), -1);
  ASSERT_EQ(table.GetNextHopInfo(kBigId, info), 0);
  EXPECT_EQ(info.next_send_hop, 6u);
  EXPECT_EQ(info.next_recv_hop, 5u);

  // Makes writes on this connection fail while reads still work. One save below meets an existing
  // row and the other a missing one, so both ways of saving are refused.
  db_.exec("PRAGMA query_only=ON");
  EXPECT_FALSE(table.SaveNextSendHopInfo(kBigId, 7));
  EXPECT_FALSE(table.SaveNextRecvHopInfo(2, 7));
  EXPECT_EQ(table.DeleteNextHopInfo(kBigId), -1);
  db_.exec("PRAGMA query_only=OFF");
  EXPECT_EQ(table.DeleteNextHopInfo(kBigId), 0);
  EXPECT_EQ(table.DeleteNextHopInfo(kBigId), 0);
  EXPECT_EQ(table.GetNextHopInfo(kBigId, info), -1);
}

// The disk is full: what the table held stays, standard error hears of it once in a burst of
// failures, and the same save succeeds once there is room.
TEST_F(Tables, AFullStoreKeepsItsHopsAndSaysSoOnce) {
  NextHopSqliteDB table(&db_);
  ASSERT_TRUE(table.SaveNextSendHopInfo(1, 400'000));
  // Caps the database at its present number of pages. Those still have some room, so rows are
  // added until one no longer fits.
  db_.exec("PRAGMA max_page_count=" + std::to_string(Number("PRAGMA page_count")));
  const test::LogCapture log;
  uint64_t id = 2;
  while (id < 10'000 && table.SaveNextSendHopInfo(id, 400'000)) ++id;
  // Reaching the bound would mean that the cap never took effect.
  ASSERT_LT(id, 10'000u);
  for (int attempt = 0; attempt < 20; ++attempt) EXPECT_FALSE(table.SaveNextSendHopInfo(id, 7));
  EXPECT_EQ(table.AddNextHopInfo({id, 1, 1}), -1);

  int said = 0;
  // The save that ended the loop, the twenty repeats and the failed add make 22 failures, but only
  // one line at ERROR.
  for (const test::LogCapture::Line& line : log.lines()) {
    if (line.severity == logging::kError) {
      EXPECT_THAT(line.message, testing::HasSubstr("database or disk is full"));
      ++said;
    }
  }
  EXPECT_EQ(said, 1);
  NextHopInfo info;
  ASSERT_EQ(table.GetNextHopInfo(1, info), 0);
  EXPECT_EQ(info.next_send_hop, 400'000u);
  // The save that failed left no partial row behind.
  EXPECT_EQ(table.GetNextHopInfo(id, info), -1);

  db_.exec("PRAGMA max_page_count=1000000");
  EXPECT_TRUE(table.SaveNextSendHopInfo(id, 7));
  ASSERT_EQ(table.GetNextHopInfo(id, info), 0);
  EXPECT_EQ(info.next_send_hop, 7u);
}

TEST_F(Tables, ConnectionKeys) {
  TableHostConnKeySqlite table(&db_);
  HostConnKeyInfo row = {kBigId, kMasterKeyName, "type", "value", kBinary};
  EXPECT_EQ(table.Update(row), -2);
  EXPECT_EQ(table.Select(kBigId, kMasterKeyName, row), -2);
  ASSERT_EQ(table.Insert(row), 0);
  EXPECT_EQ(table.Insert(row), -1);
  ASSERT_EQ(table.Insert({kBigId, kAuthKeyName}), 0);
  // A key name outside the known three is skipped by the select below and mentioned in the log.
  ASSERT_EQ(table.Insert({kBigId, "stranger"}), 0);
  // Belongs to another connection, so the transport key selected for kBigId must stay empty.
  ASSERT_EQ(table.Insert({2, kTransportKeyName}), 0);

  // Sets both times to 1, so it can be seen that an update renews `updated` and keeps `created`.
  db_.exec("UPDATE host_conn_key SET created = 1, updated = 1");
  // Empty fields leave their columns as they were: the value becomes "newer", while "type" and the
  // binary previous value remain.
  ASSERT_EQ(table.Update({kBigId, kMasterKeyName, "", "newer", ""}), 0);
  HostConnKeyInfo master, transport, auth;
  test::LogCapture log;
  ASSERT_EQ(table.Select(kBigId, master, transport, auth), 0);
  EXPECT_EQ(log.Count("stranger"), 1);
  EXPECT_EQ(master.conn_id, kBigId);
  EXPECT_EQ(master.key_type, "type");
  EXPECT_EQ(master.key_value, "newer");
  EXPECT_EQ(master.last_expired_value, kBinary);
  EXPECT_EQ(master.created, 1);
  EXPECT_GT(master.updated, 1);
  EXPECT_EQ(transport.key_name, "");
  EXPECT_EQ(auth.key_name, kAuthKeyName);

  EXPECT_EQ(table.Delete(kBigId, kAuthKeyName), 0);
  EXPECT_EQ(table.Delete(kBigId, kAuthKeyName), 0);
  // Four rows went in, and deleting the authentication key leaves three; the second delete found
  // nothing and still returned 0.
  EXPECT_EQ(Number("SELECT count(*) FROM host_conn_key"), 3);
  EXPECT_EQ(table.Delete(kBigId), 0);
  // A sum of 2 means that only the row of connection 2 is left.
  EXPECT_EQ(Number("SELECT sum(conn_id) FROM host_conn_key"), 2);
}

TEST_F(Tables, Bootstrap) {
  TableHostBootstrapSqlite table(&db_, "a"), other(&db_, "_b2");
  std::string value = "untouched";
  EXPECT_EQ(table.Update("name", "x"), -2);
  ASSERT_EQ(table.Insert("name", "first"), 0);
  EXPECT_EQ(table.Insert("name", "second"), -1);
  // Both tables live in the same database, yet a name stored in one is not found in the other. The
  // output string is left alone when there is no row.
  EXPECT_EQ(other.Select("name", value), -2);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(other.Delete("name"), 0);
  ASSERT_EQ(table.Update("name", kBinary), 0);
  ASSERT_EQ(table.Select("name", value), 0);
  EXPECT_EQ(value, kBinary);
  EXPECT_EQ(table.Delete("name"), 0);
  EXPECT_EQ(table.Select("name", value), -2);

  // The table name becomes part of the SQL, so names that do not work as plain identifiers make
  // the constructor throw. The last one carries a DROP of table a, hence the check afterwards that
  // a still exists.
  for (const char* name : {"", "2a", "main.c", "select", "c (x); DROP TABLE a; --"}) {
    EXPECT_THROW(TableHostBootstrapSqlite(&db_, name), SQLite::Exception) << name;
  }
  EXPECT_TRUE(db_.tableExists("a"));
}

TEST_F(Tables, HostConfig) {
  TableHostConfigSqlite table(&db_);
  std::string value;
  ASSERT_EQ(table.Insert(UINT32_MAX, "name", "first"), 0);
  EXPECT_EQ(table.Insert(UINT32_MAX, "name", "second"), -1);
  // Rows are identified by host and name together, so host 1 has no such attribute although
  // another host does.
  EXPECT_EQ(table.Update(1, "name", "x"), -2);
  EXPECT_EQ(table.Select(1, "name", value), -2);
  EXPECT_EQ(table.Delete(1, "name"), 0);
  ASSERT_EQ(table.Update(UINT32_MAX, "name", kBinary), 0);
  ASSERT_EQ(table.Select(UINT32_MAX, "name", value), 0);
  EXPECT_EQ(value, kBinary);

  // A NULL value is not an error: it reads as an empty string with result 0.
  db_.exec("UPDATE host_config SET attr_value = NULL");
  ASSERT_EQ(table.Select(UINT32_MAX, "name", value), 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(table.Delete(UINT32_MAX, "name"), 0);
  EXPECT_EQ(table.Select(UINT32_MAX, "name", value), -2);
}

TEST_F(Tables, VirtualIds) {
  TableHostVidSqlite table(&db_);
  HostVidInfo row = {UINT32_MAX, 1, "first"};
  EXPECT_EQ(table.Update(row), -2);
  ASSERT_EQ(table.Insert(row), 0);
  EXPECT_EQ(table.Insert(row), -1);
  // The id must be stored as a positive number; passed through a signed 32-bit integer it would
  // become -1.
  EXPECT_EQ(Number("SELECT host_id FROM host_vid"), 4294967295);
  ASSERT_EQ(table.Update({UINT32_MAX, 0x8000'0000, "second"}), 0);
  ASSERT_EQ(table.Select(UINT32_MAX, row), 0);
  EXPECT_EQ(std::tuple(row.host_id, row.real_host_id, row.vid_type),
            std::tuple(UINT32_MAX, 0x8000'0000, "second"));
  EXPECT_EQ(table.Delete(UINT32_MAX), 0);
  EXPECT_EQ(table.Delete(UINT32_MAX), 0);
  EXPECT_EQ(table.Select(UINT32_MAX, row), -2);
}

TEST_F(Tables, Connections) {
  TableHostConnSqlite table(&db_);
  HostConnInfo row = {.id = kBigId};
  EXPECT_EQ(table.Update(row), -2);
  ASSERT_EQ(table.Insert(row), 0);
  EXPECT_EQ(table.Insert(row), -1);
  ASSERT_EQ(table.Update({kBigId, UINT32_MAX, 3, 2, -4, "5"}), 0);
  // Cleared so that the values compared below can come only from the database.
  row = {};
  ASSERT_EQ(table.Select(kBigId, row), 0);
  EXPECT_EQ(std::tuple(row.id, row.client_host_id, row.server_host_id, row.layer, row.qos,
                       row.cipher_suite),
            std::tuple(kBigId, UINT32_MAX, 3u, 2, -4, "5"));
  EXPECT_EQ(table.Delete(kBigId), 0);
  EXPECT_EQ(table.Delete(kBigId), 0);
  EXPECT_EQ(table.Select(kBigId, row), -2);
}

TEST_F(Tables, VerboseLogMasksAttributesThatAreKeys) {
  TableHostBootstrapSqlite bootstrap(&db_, "a");
  TableHostConfigSqlite config(&db_);
  logging::SetMinLogLevel(-1);
  test::LogCapture log;
  // `value` is taken by copy because Select() writes into it.
  const auto exercise = [&](const char* name, std::string value) {
    bootstrap.Insert(name, value);
    bootstrap.Update(name, value);
    bootstrap.Select(name, value);
    config.Insert(1, name, value);
    config.Update(1, name, value);
    config.Select(1, name, value);
  };
  for (const char* name :
       {kL1CryptKey, kL2CryptKey, kMasterKeyName, kTransportKeyName, kAuthKeyName}) {
    exercise(name, "SECRET");
  }
  // This attribute is not a key, so it is logged in full: three operations on two tables give the
  // six lines counted below. That also proves the verbose log was on while SECRET was searched
  // for.
  exercise(kGatewayAddr, "10.0.0.1");
  EXPECT_EQ(log.Count("SECRET"), 0);
  EXPECT_EQ(log.Count("attr_name: orvel.kry.gateway_addr, attr_value: 10.0.0.1"), 6);
}

TEST_F(Tables, NoExceptionLeavesAnOperationButAMissingDatabaseIsFatal) {
  logging::SetMinLogLevel(-1);
  test::LogCapture log;
  // The three calls fail with an SQLite error, a standard exception and a thrown int; each becomes
  // -1 with its own message.
  EXPECT_EQ(sqlite_try_catch_decorator([&] { return db_.exec("nonsense"); }), -1);
  // The return type must be spelled out, since a lambda that only throws would be deduced to
  // return void.
  EXPECT_EQ(sqlite_try_catch_decorator([]() -> int { throw std::range_error("far"); }), -1);
  EXPECT_EQ(sqlite_try_catch_decorator([]() -> int { throw 1; }), -1);
  EXPECT_EQ(log.Count("syntax error, ret_code(1), extended_ret_code(1)"), 1);
  EXPECT_EQ(log.Count("std::exception: far"), 1);
  EXPECT_EQ(log.Count("unknown exception"), 1);
  // A null database is not turned into a result code: the constructor's check ends the process.
  EXPECT_DEATH(TableHostVidSqlite(nullptr), "Check failed: db_. ");
}

TEST(TableSchemas, AreWhatOtherToolsFindInTheFile) {
  test::ScratchDir scratch;
  SQLite::Database db(scratch.File("a.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The shell prints the tables in the order of their creation, so these lines and the expected
  // text must keep the same order.
  NextHopSqliteDB hops(&db);
  TableHostConnKeySqlite keys(&db);
  TableHostBootstrapSqlite bootstrap(&db, "boot");
  TableHostConfigSqlite config(&db);
  TableHostVidSqlite vids(&db);
  TableHostConnSqlite connections(&db);

  test::ChildProcess shell({"sqlite3", scratch.File("a.db"), ".schema"});
  ASSERT_EQ(shell.Wait(), 0);
  // SQLite keeps each CREATE statement as it was written, tabs and runs of spaces included, so
  // even a change of spacing in a table's SQL makes this comparison fail.
  EXPECT_EQ(
      shell.Output(),
      "CREATE TABLE `next_hop` (        `connection_id`\tINTEGER PRIMARY KEY,"
      "        `next_send_hop`\tINTEGER,        `next_recv_hop`\tINTEGER,"
      "        `reserve1`\tNUMERIC,        `reserve2`\tNUMERIC,        `reserve3`\tNUMERIC,"
      "        `reserve4`\tNUMERIC,        `reserve5`\tNUMERIC,        `raw`\tBLOB        );\n"
      "CREATE TABLE host_conn_key (conn_id INTEGER not null, key_name TEXT not null, "
      "key_type TEXT, key_value TEXT, last_expired_value TEXT, created INTEGER, "
      "updated INTEGER, PRIMARY KEY(conn_id, key_name));\n"
      "CREATE TABLE boot (attr_name TEXT not null PRIMARY KEY, attr_value TEXT, "
      "created INTEGER, updated INTEGER);\n"
      "CREATE TABLE host_config (host_id INTEGER not null, attr_name TEXT not null, "
      "attr_value TEXT, created INTEGER, updated INTEGER, PRIMARY KEY(host_id, attr_name));\n"
      "CREATE TABLE host_vid (host_id INTEGER not null PRIMARY KEY, "
      "real_host_id INTEGER not null, vid_type TEXT);\n"
      "CREATE TABLE host_conn (id INTEGER not null PRIMARY KEY, client_host_id INTEGER, "
      "server_host_id INTEGER, layer INTEGER, qos INTEGER, cipher_suite TEXT, "
      "created INTEGER, updated INTEGER);\n");
}

}  // namespace
}  // namespace kry::db
