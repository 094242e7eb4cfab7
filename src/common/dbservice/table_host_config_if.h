#pragma once

#include <cstdint>
#include <string>

namespace kry::db {

// Configuration attributes, by host and name. Results are those of dbservice_common.h; without a
// row, Delete succeeds and Update and Select give kNoRow.
class TableHostConfigIf {
 public:
  virtual ~TableHostConfigIf() = default;

  virtual int Insert(uint32_t host_id, const std::string& attr_name,
                     const std::string& attr_value) = 0;
  virtual int Delete(uint32_t host_id, const std::string& attr_name) = 0;
  virtual int Update(uint32_t host_id, const std::string& attr_name,
                     const std::string& attr_value) = 0;
  virtual int Select(uint32_t host_id, const std::string& attr_name, std::string& attr_value) = 0;
};

}  // namespace kry::db
