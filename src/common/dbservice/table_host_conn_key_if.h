#pragma once

#include <cstdint>
#include <string>

namespace kry::db {

// One key of a connection. The values are raw bytes; times are seconds since the Unix epoch.
struct HostConnKeyInfo {
  uint64_t conn_id = 0;
  std::string key_name = {};
  std::string key_type = {};
  std::string key_value = {};
  std::string last_expired_value = {};
  int64_t created = 0;
  int64_t updated = 0;
};

// The keys of each connection, by name. The table sets the times itself. Results are those of
// dbservice_common.h.
class TableHostConnKeyIf {
 public:
  virtual ~TableHostConnKeyIf() = default;

  virtual int Insert(const HostConnKeyInfo& info) = 0;
  // These two succeed without a row.
  virtual int Delete(uint64_t conn_id, const std::string& key_name) = 0;
  virtual int Delete(uint64_t conn_id) = 0;
  // An empty text leaves its column as it is.
  virtual int Update(const HostConnKeyInfo& info) = 0;
  virtual int Select(uint64_t conn_id, const std::string& key_name, HostConnKeyInfo& info) = 0;
  // Succeeds with rows missing, and leaves their records as they are.
  virtual int Select(uint64_t conn_id, HostConnKeyInfo& master, HostConnKeyInfo& transport,
                     HostConnKeyInfo& auth) = 0;
};

}  // namespace kry::db
