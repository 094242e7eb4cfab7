#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "base/files/scoped_file.h"
#include "base/strings/stringpiece.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"

namespace base {

class FilePath;
class FilePathWatcherImpl;

// Something that happened in a watched directory.
struct InotifyEvent {
  int watch = -1;
  std::string child;  // Empty when it happened to the directory itself.
  bool created = false;
  bool deleted = false;
  bool is_directory = false;
};

// The process's one inotify instance, and the thread that hands its events to the watchers. It is
// never destroyed, and any thread may call it.
class InotifyReader {
 public:
  static constexpr int kInvalidWatch = -1;

  static InotifyReader& Get();

  InotifyReader();

  bool valid() const { return valid_; }

  // Only directories can be watched. All paths of one directory share one watch, for all watchers;
  // `watcher` must stay alive until it has removed the watch.
  int AddWatch(const FilePath& path, FilePathWatcherImpl* watcher);
  void RemoveWatch(int watch, FilePathWatcherImpl* watcher);

 private:
  bool CreateShutdownPipe();

  // These run on the reader's thread. The first returns only when it has to give up.
  void ReadEvents();
  bool WaitForEvents() const;
  bool ReadWaitingEvents(std::string* events) const;
  void DispatchAll(StringPiece events);
  void Dispatch(const InotifyEvent& event);

  std::unordered_map<int, std::set<FilePathWatcherImpl*>> watchers_;
  Lock lock_;  // Guards `watchers_`.
  Thread thread_;
  const ScopedFD inotify_fd_;
  ScopedFD shutdown_read_end_;
  ScopedFD shutdown_write_end_;
  bool valid_ = false;
};

}  // namespace base
