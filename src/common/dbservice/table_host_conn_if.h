#pragma once

#include <cstdint>
#include <string>

namespace kry::db {

struct HostConnInfo {
  uint64_t id = 0;
  uint32_t client_host_id = 0;
  uint32_t server_host_id = 0;
  int32_t layer = 0;
  int32_t qos = 0;
  std::string cipher_suite = {};
};

// The ends and settings of each connection. Results are those of dbservice_common.h; without a row,
// Delete succeeds and Update and Select give kNoRow.
class TableHostConnIf {
 public:
  virtual ~TableHostConnIf() = default;

  virtual int Insert(const HostConnInfo& info) = 0;
  virtual int Delete(uint64_t conn_id) = 0;
  virtual int Update(const HostConnInfo& info) = 0;
  virtual int Select(uint64_t conn_id, HostConnInfo& info) = 0;
};

}  // namespace kry::db
