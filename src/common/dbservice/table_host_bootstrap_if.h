#pragma once

#include <string>

namespace kry::db {

// Named attributes of a host. Results are those of dbservice_common.h; without a row, Delete
// succeeds and Update and Select give kNoRow.
class TableHostBootstrapIf {
 public:
  virtual ~TableHostBootstrapIf() = default;

  virtual int Insert(const std::string& attr_name, const std::string& attr_value) = 0;
  virtual int Delete(const std::string& attr_name) = 0;
  virtual int Update(const std::string& attr_name, const std::string& attr_value) = 0;
  virtual int Select(const std::string& attr_name, std::string& attr_value) = 0;
};

}  // namespace kry::db
