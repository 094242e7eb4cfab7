#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/dbservice/dbservice_common.h"
#include "common/dbservice/next_hop_info.h"
#include "common/util/log_item.h"

namespace kry::db {

// The table `next_hop`: the packet-number hops of each connection. Owned by whoever opened the
// database, who also keeps two threads from saving the hops of one connection at once.
class NextHopSqliteDB : public SqliteTable {
 public:
  explicit NextHopSqliteDB(SQLite::Database* db);

  // kFailure also when the connection already has a row.
  int AddNextHopInfo(const NextHopInfo& info);
  // kFailure also when there is no row; `info` then stays as it is.
  int GetNextHopInfo(uint64_t connection_id, NextHopInfo& info);
  // These two succeed without a row.
  int DeleteNextHopInfo(uint64_t connection_id);
  int UpdateNextHopInfo(const NextHopInfo& info);

  // Each inserts or updates the row, and leaves the other hop as it is. True when stored.
  bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop);
  bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop);

 private:
  // Ends with a null entry.
  static const char* const create_table_sqls[];

  void init_database();
  // Runs `sql` with the three fields bound, and returns how many rows changed.
  int WriteRow(const char* sql, const NextHopInfo& info);
  // A full disk fails every write until it has room again, and a writer keeps trying: standard
  // error hears of it once a minute, and the verbose log of every failure.
  void LogFailure(const std::string& text);

  LogItem log_{LogItem::kInfo, "module", "NextHopSqliteDB", LogItem::kOff};
  // When standard error last heard of a failure, in microseconds of the monotonic clock.
  std::atomic<int64_t> failure_reported_{0};
};

}  // namespace kry::db
