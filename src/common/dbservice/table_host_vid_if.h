#pragma once

#include <cstdint>
#include <string>

namespace kry::db {

struct HostVidInfo {
  uint32_t host_id = 0;
  uint32_t real_host_id = 0;
  std::string vid_type = {};
};

// The real host behind each virtual host id. Results are those of dbservice_common.h; without a
// row, Delete succeeds and Update and Select give kNoRow.
class TableHostVidIf {
 public:
  virtual ~TableHostVidIf() = default;

  virtual int Insert(const HostVidInfo& info) = 0;
  virtual int Delete(uint32_t host_id) = 0;
  virtual int Update(const HostVidInfo& info) = 0;
  virtual int Select(uint32_t host_id, HostVidInfo& info) = 0;
};

}  // namespace kry::db
