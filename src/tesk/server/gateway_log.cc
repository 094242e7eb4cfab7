#include "tesk/server/gateway_log.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "base/files/file_path.h"
#include "base/safe_strerror.h"
#include "common/util/log_file.h"
#include "common/util/memory_log.h"
#include "common/util/process_exit.h"

namespace {

constexpr char kLogName[] = "fgw.log.txt";
constexpr char g_fgw_log_path[] = "log_backup/";
constexpr int kMaxLogSize = 50 * 1024 * 1024;

[[noreturn]] void ExitForLogRoot(const std::string& reason) {
  std::cerr << "create log root failed : " << reason << std::endl;
  ExitProcess(EXIT_FAILURE);
}

}  // namespace

void GatewayLog::OpenTestCaseLog(const std::string& path) {
  settings_.destination = logging::kLogToFile | logging::kLogToStderr;
  UseFile(path, g_fgw_log_path);
}

void GatewayLog::Open(const std::string& log_root) {
  log_root_ = log_root;
  std::error_code error;
  if (!log_root.empty()) std::filesystem::create_directories(log_root, error);
  if (error) ExitForLogRoot(error.message());

  const std::string prefix = log_root.empty() ? "" : log_root + "/";
  const base::FilePath directory(log_root.empty() ? "." : log_root);
  settings_.destination = logging::kLogToFile;
  settings_.lock_mode = logging::LockMode::kCreatedLock;
  UseFile(prefix + kLogName, prefix + g_fgw_log_path);
  if (access(path_.c_str(), W_OK) != 0) {
    ExitForLogRoot(path_ + " cannot be written: " + base::safe_strerror(errno));
  }
  mem_log_init(directory);
}

void GatewayLog::RotateWhenFull() {
  if (!log_root_.empty() && access(log_root_.c_str(), F_OK) != 0) {
    // What fails here the next write says, on standard error.
    std::error_code error;
    std::filesystem::create_directories(log_root_, error);
  }
  RotateAbove(kMaxLogSize);
}

void GatewayLog::UseFile(const std::string& path, const std::string& backup_directory) {
  path_ = path;
  base_name_ = base::FilePath(path).BaseName().value();
  backup_directory_ = backup_directory;
  settings_.log_file = path_.c_str();
  RotateAbove(0);
}

void GatewayLog::RotateAbove(int size) {
  backup_log_file(settings_, base_name_.c_str(), backup_directory_.c_str(), size);
}
