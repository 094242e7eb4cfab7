/*
 * Keeps one row of send and receive hops for each connection in a SQLite table. The save methods
 * read the row first, then insert a new one or rewrite it with the other hop carried over. Each
 * statement is prepared, run and dropped within one call, and exceptions from the add, get, delete
 * and update methods end there as a logged kFailure. Only the constructor lets them out. The read
 * and the write of a save are separate steps without a transaction, so saves for one connection
 * must not overlap.
 */
#include "common/dbservice/next_hop_sqlite_db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sstream>
#include <string>

#include "base/logging.h"
#include "base/time/time.h"

namespace kry::db {
namespace {

// The gap between two error lines of one table object; failures in between go to the verbose log.
constexpr base::TimeDelta kFailureReportInterval = base::TimeDelta::FromSeconds(60);

// `what` has to end in `0x`, because the id follows in hexadecimal: 255 gives `0xff`. The stream
// is set back to decimal before the rest is added.
std::string FailureText(const char* what, uint64_t connection_id, const char* separator,
                        const std::exception& error) {
  std::ostringstream text;
  text << what << std::hex << connection_id << std::dec << separator << error.what();
  return text.str();
}

// The reserve columns and `raw` are not named, so they stay NULL in a new row. The placeholder
// names here and in the update must match those that WriteRow binds.
constexpr char kInsertSql[] =
    "INSERT INTO `next_hop` (  connection_id, next_send_hop, next_recv_hop )"
    "                                                   "
    "VALUES (@connection_id, @next_send_hop, @next_recv_hop)";
constexpr char kSelectSql[] = "SELECT * FROM next_hop WHERE connection_id == @connection_id";
constexpr char kDeleteSql[] = "DELETE FROM next_hop WHERE connection_id == @connection_id";
// Overwrites both hops, so a caller that changes one must pass the stored value of the other.
constexpr char kUpdateSql[] =
    "UPDATE next_hop SET"
    "                                    next_send_hop = @next_send_hop,"
    "                                    next_recv_hop = @next_recv_hop"
    "                                    WHERE connection_id = @connection_id";

}  // namespace

// `connection_id` is the primary key, so a second insert for a connection is refused instead of
// adding a row. An existing table is left as it is: a column added to this text does not reach
// databases that already have the table.
const char* const NextHopSqliteDB::create_table_sqls[] = {
    "CREATE TABLE if not exists `next_hop` ("
    "        `connection_id`\tINTEGER PRIMARY KEY,"
    "        `next_send_hop`\tINTEGER,"
    "        `next_recv_hop`\tINTEGER,"
    "        `reserve1`\tNUMERIC,"
    "        `reserve2`\tNUMERIC,"
    "        `reserve3`\tNUMERIC,"
    "        `reserve4`\tNUMERIC,"
    "        `reserve5`\tNUMERIC,"
    "        `raw`\tBLOB"
    "        )",
    nullptr};

void NextHopSqliteDB::LogFailure(const std::string& text) {
  const int64_t now = base::TimeTicks::Now().ToInternalValue();
  // Zero stands for no report so far. It is tested by itself because the monotonic clock may still
  // read less than the interval, which would otherwise hold back the first failure.
  int64_t last = failure_reported_.load();
  // The exchange succeeds only if no other thread has changed the time since it was loaded. Of
  // several threads that fail at once, one writes the error line and the others fall through to
  // the verbose log.
  const bool due = (last == 0 || now - last >= kFailureReportInterval.InMicroseconds()) &&
                   failure_reported_.compare_exchange_strong(last, now);
  if (due) {
    LOG(ERROR) << "the store cannot keep a hop: " << text;
  } else {
    VLOG(1) << text;
  }
}

NextHopSqliteDB::NextHopSqliteDB(SQLite::Database* db) : SqliteTable(db) { init_database(); }

// Runs the entries up to the null one, which must stay last. An exception from exec leaves the
// constructor, so no object exists without its table.
void NextHopSqliteDB::init_database() {
  for (const char* const* sql = create_table_sqls; *sql; ++sql) get_db()->exec(*sql);
}

// Throws when SQLite refuses the statement; the callers catch. `sql` must contain all three
// placeholders, since binding a name that it lacks is an error too.
int NextHopSqliteDB::WriteRow(const char* sql, const NextHopInfo& info) {
  SQLite::Statement statement(*get_db(), sql);
  statement.bind("@connection_id", ToColumn(info.connection_id));
  statement.bind("@next_send_hop", ToColumn(info.next_send_hop));
  statement.bind("@next_recv_hop", ToColumn(info.next_recv_hop));
  return statement.exec();
}

// A duplicate connection id violates the primary key and arrives in the catch block as an
// exception, so the stored row keeps its hops.
int NextHopSqliteDB::AddNextHopInfo(const NextHopInfo& info) {
  int result = kFailure;
  LOG_CATEGORY(log_, "NextHopSqliteDB:: AddNextHopInfo, begin");
  try {
    if (WriteRow(kInsertSql, info) == 0) return kFailure;
    LOG_CATEGORY(log_, "NextHopSqliteDB:: AddNextHopInfo, add information successfully");
    result = kSuccess;
  } catch (const std::exception& error) {
    LogFailure(
        FailureText("NextHopSqliteDB::AddNextHopInfo, failed to add next hop, connection_id = 0x",
                    info.connection_id, ", exception=", error));
  }
  LOG_CATEGORY(log_, "NextHopSqliteDB:: AddNextHopInfo, end ret=%d", result);
  return result;
}

int NextHopSqliteDB::GetNextHopInfo(uint64_t connection_id, NextHopInfo& info) {
  int result = kFailure;
  LOG_CATEGORY(log_, "NextHopSqliteDB::GetNextHopInfo, begin");
  try {
    SQLite::Statement statement(*get_db(), kSelectSql);
    statement.bind("@connection_id", ToColumn(connection_id));
    // Without a row the result stays kFailure, but nothing goes to LogFailure: a connection that
    // has not been saved yet is an ordinary case.
    if (statement.executeStep()) {
      // Columns are fetched by name, so their order in the table does not matter. Converting back
      // to unsigned restores the bits: a hop of 2^64 - 1 is stored as -1 and reads as 2^64 - 1
      // again.
      info.connection_id = statement.getColumn("connection_id").getInt64();
      info.next_send_hop = statement.getColumn("next_send_hop").getInt64();
      info.next_recv_hop = statement.getColumn("next_recv_hop").getInt64();
      LOG_CATEGORY(
          log_,
          "NextHopSqliteDB::GetNextHopInfo, get connection information from next_hop successfully");
      result = kSuccess;
    }
  } catch (const std::exception& error) {
    LogFailure(
        FailureText("NextHopSqliteDB::GetNextHopInfo, failed to get next hop, connection_id = 0x",
                    connection_id, ", exception=", error));
  }
  LOG_CATEGORY(log_, "NextHopSqliteDB::GetNextHopInfo, end ret=%d", result);
  return result;
}

int NextHopSqliteDB::DeleteNextHopInfo(uint64_t connection_id) {
  int result = kFailure;
  LOG_CATEGORY(log_, "NextHopSqliteDB::DeleteNextHopInfo, begin");
  try {
    SQLite::Statement statement(*get_db(), kDeleteSql);
    statement.bind("@connection_id", ToColumn(connection_id));
    // The count of deleted rows is ignored, so deleting an absent connection succeeds.
    statement.exec();
    result = kSuccess;
    VLOG_IF(1, log_) << "NextHopSqliteDB::DeleteNextHopInfo, deleted connection_id = 0x" << std::hex
                     << connection_id;
  } catch (const std::exception& error) {
    LogFailure(FailureText(
        "NextHopSqliteDB::DeleteNextHopInfo, failed to delete next hop, connection_id = 0x",
        connection_id, ", exception=", error));
  }
  LOG_CATEGORY(log_, "NextHopSqliteDB::DeleteNextHopInfo, end ret=%d", result);
  return result;
}

int NextHopSqliteDB::UpdateNextHopInfo(const NextHopInfo& info) {
  int result = kFailure;
  LOG_CATEGORY(log_, "NextHopSqliteDB::UpdateNextHopInfo, begin");
  try {
    // The count only decides whether the log line is written. A caller cannot tell from the result
    // that no row matched.
    const bool changed = WriteRow(kUpdateSql, info) > 0;
    VLOG_IF(1, changed && log_) << "NextHopSqliteDB::UpdateNextHopInfo, update connection_id = 0x"
                                << std::hex << info.connection_id << " information successfully";
    result = kSuccess;
  } catch (const std::exception& error) {
    LogFailure(FailureText(
        "NextHopSqliteDB::UpdateNextHopInfo, faild to update next hop, connection_id = 0x",
        info.connection_id, ", exception = ", error));
  }
  LOG_CATEGORY(log_, "NextHopSqliteDB::UpdateNextHopInfo, end ret=%d", result);
  return result;
}

// With the row (7, send 10, receive 20), saving send hop 11 for connection 7 writes (7, 11, 20).
// Without a row it inserts (7, 11, 0).
bool NextHopSqliteDB::SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) {
  NextHopInfo stored;
  // A failed read takes this branch as well. If the row does exist, the primary key refuses the
  // insert, so the stored receive hop is not replaced by 0 and the save returns false.
  if (GetNextHopInfo(connection_id, stored) == kFailure) {
    if (AddNextHopInfo({connection_id, next_send_hop, 0}) == kFailure) {
      VLOG(1) << "AddNextHopInfo failed. connection_id = 0x" << std::hex << connection_id
              << " next_send_hop: 0x" << next_send_hop;
      return false;
    }
    VLOG(1) << "AddNextHopInfo succeeded. connection_id = 0x" << std::hex << connection_id
            << " next_send_hop: 0x" << next_send_hop << " next_recv_hop:0";
    return true;
  }

  VLOG(1) << "Database: connection_id = 0x" << std::hex << connection_id
          << " privious next_send_hop: 0x" << stored.next_send_hop;
  // The receive hop is the one read above. If another thread saved a newer one in the meantime,
  // this would put the old value back.
  if (UpdateNextHopInfo({connection_id, next_send_hop, stored.next_recv_hop}) == kFailure) {
    VLOG(1) << "UpdateNextHopInfo failed. connection_id = 0x" << std::hex << connection_id
            << " next_send_hop: 0x" << next_send_hop;
    return false;
  }
  VLOG(1) << "UpdateNextHopInfo succeeded. connection id = 0x" << std::hex << connection_id
          << " next_send_hop : 0x" << next_send_hop << " next_recv_hop:" << stored.next_recv_hop;
  return true;
}

// Mirrors SaveNextSendHopInfo: with the row (7, send 10, receive 20), saving receive hop 21 writes
// (7, 10, 21), and without a row it inserts (7, 0, 21).
bool NextHopSqliteDB::SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) {
  NextHopInfo stored;
  // As in the send case, a failed read leads to an insert that cannot overwrite an existing row.
  if (GetNextHopInfo(connection_id, stored) == kFailure) {
    if (AddNextHopInfo({connection_id, 0, next_recv_hop}) == kFailure) {
      VLOG(1) << "AddNextHopInfo failed. connection id = 0x" << std::hex << connection_id
              << " next_recv_hop : 0x" << next_recv_hop;
      return false;
    }
    VLOG(1) << "AddNextHopInfo succeeded. connection_id = 0x" << std::hex << connection_id
            << " next_send_hop : 0x0 next_recv_hop:" << next_recv_hop;
    return true;
  }

  VLOG(1) << "Database: connection_id = 0x" << std::hex << connection_id
          << " privious next_recv_hop : 0x" << stored.next_recv_hop;
  // Writes back the send hop read above, so the same rule against overlapping saves applies.
  if (UpdateNextHopInfo({connection_id, stored.next_send_hop, next_recv_hop}) == kFailure) {
    VLOG(1) << "UpdateNextHopInfo failed. connection_id = 0x" << std::hex << connection_id
            << " next_recv_hop : 0x" << next_recv_hop;
    return false;
  }
  VLOG(1) << "UpdateNextHopInfo succeeded. connection_id = 0x" << std::hex << connection_id
          << " next_send_hop : 0x" << stored.next_send_hop << " next_recv_hop: 0x" << next_recv_hop;
  return true;
}

}  // namespace kry::db
