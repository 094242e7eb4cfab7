#include "common/util/log_config_watch.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_path_watcher.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "common/util/log_item.h"
#include "common/util/test_case_util.h"
#include "include/orvel/semaphore.h"

namespace {

constexpr char kLogConfigFile[] = "config/logConfig.cfg";

// An editor saves in several steps; the file is read when they are over.
constexpr int kSettleMilliseconds = 500;

// With its line end.
constexpr size_t kLongestStatusLine = 510;

}  // namespace

base::Thread* LogItem::log_ConfigureWatchThread_ = nullptr;
base::FilePathWatcher* LogItem::log_cfg_watcher_ = nullptr;
bool LogItem::log_watch_on_handler_ = false;

void StartLogConfigureFileWatch() {
  char directory[PATH_MAX];
  LogItem::StartLogConfigWatchTread(
      base::FilePath(getcwd(directory, sizeof(directory)) ? directory : "."));
}

std::string getNameByPid(int pid) {
  std::ifstream status(base::StringPrintf("/proc/%d/status", pid));
  std::string line;
  if (!std::getline(status, line)) return "Process Name:";
  return "Process Name:" + (line + "\n").substr(0, kLongestStatusLine);
}

void LogItem::StartLogConfigWatchTread(base::FilePath directory) {
  if (log_ConfigureWatchThread_) return;
  static constinit base::LeakyLazyInstance<std::optional<base::Thread>> storage;
  base::Thread* thread = log_ConfigureWatchThread_ = &storage.Get().emplace("LogConfigWatchTread");
  CHECK(thread->StartWithOptions(base::Thread::Options(base::MessageLoop::Type::kIO, 0)));

  // Start-up goes on to read parameters that the file may set.
  kry::semaphore applied(0);
  base::MessageLoop* loop = thread->message_loop();
  loop->PostTask(FROM_HERE,
                 base::Bind(&StartWatchLogConfigureFile, directory.Append(kLogConfigFile)));
  loop->PostTask(FROM_HERE, base::Bind(&kry::semaphore::signal, base::Unretained(&applied)));
  applied.wait();
}

void LogItem::StartWatchLogConfigureFile(base::FilePath path) {
  if (log_cfg_watcher_) return;
  static constinit base::LeakyLazyInstance<base::FilePathWatcher> storage;
  log_cfg_watcher_ = storage.Pointer();
  HandleLogConfigureChanged(path, false);
  if (log_cfg_watcher_->Watch(path, /*recursive=*/true, base::Bind(&OnLogConfigureChanged))) {
    VLOG(0) << "LogItem::StartWatchLogConfigureFile ok, watch file:" << path.value() << " "
            << getNameByPid(getpid());
  } else {
    VLOG(0) << "LogItem::StartWatchLogConfigureFile failed, watch file:" << path.value();
  }
}

void LogItem::OnLogConfigureChanged(const base::FilePath& path, bool error) {
  VLOG(0) << "LogItem::OnLogConfigureChanged detected,watch file " << path.value()
          << " log_watch_on_handler_=" << log_watch_on_handler_;
  if (log_watch_on_handler_) return;
  log_watch_on_handler_ = true;
  base::MessageLoop::current()->PostDelayedTask(
      FROM_HERE, base::Bind(&HandleLogConfigureChanged, path, error),
      base::TimeDelta::FromMilliseconds(kSettleMilliseconds));
}

void LogItem::HandleLogConfigureChanged(base::FilePath path, bool /*error*/) {
  // Outlives static destruction, since the watch thread runs until the process ends.
  static constinit base::LeakyLazyInstance<std::string> process_name_storage;
  std::string& process_name = process_name_storage.Get();
  if (process_name.empty()) process_name = getNameByPid(getpid());
  VLOG(0) << process_name << "LogItem::HandleLogConfigureChanged detected,watch file "
          << path.value();
  // The first reading is part of start-up, which a value that the program refuses ends.
  static bool read_before = false;
  TestCaseUtil().ApplySettingsFile(path.value().c_str(), /*at_start_up=*/!read_before);
  read_before = true;
  log_watch_on_handler_ = false;
}
