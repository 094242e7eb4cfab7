#pragma once

#include <string>

#include "base/logging.h"

// Where the gateway's log goes, and its rotation. Owned by `main`; main thread only.
class GatewayLog {
 public:
  // The lines of a test-case run's start-up, which also go to standard error.
  void OpenTestCaseLog(const std::string& path);

  // Creates `log_root` when it is not empty, and moves an earlier log aside. A folder that cannot
  // hold the log ends the process with status 1.
  void Open(const std::string& log_root);

  // Also makes `log_root` again when it has gone, as start-up made it, so that a folder removed
  // while the gateway runs costs the lines of one tick and not all that follow.
  void RotateWhenFull();

 private:
  void UseFile(const std::string& path, const std::string& backup_directory);
  void RotateAbove(int size);

  std::string log_root_;
  std::string path_;
  std::string base_name_;
  std::string backup_directory_;
  logging::LoggingSettings settings_;
};
