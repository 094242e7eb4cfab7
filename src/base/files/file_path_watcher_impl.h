#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/files/file_path_watcher.h"
#include "base/files/inotify_reader.h"
#include "base/message_loop/message_loop.h"

namespace base {

// Watches every directory from the root to the target, so that it can follow the target when one of
// them is replaced. While it watches it keeps itself alive, because the reader and the message loop
// point at it. Its state belongs to the thread that called `Watch`.
class FilePathWatcherImpl final : public FilePathWatcher::PlatformDelegate,
                                  public MessageLoop::DestructionObserver {
 public:
  bool Watch(const FilePath& path, bool recursive,
             const FilePathWatcher::Callback& callback) override;
  void Cancel() override;
  void CancelOnMessageLoopThread() override;

  void WillDestroyCurrentMessageLoop() override;

  // Called on the reader's thread.
  void OnFilePathChanged(const InotifyEvent& event);

 private:
  // One step of the way. The last entry stands for the target itself.
  struct WatchEntry {
    int watch = InotifyReader::kInvalidWatch;
    // The next step, inside the watched directory; empty for the last entry.
    std::string component;
    // For a link that cannot be watched itself, `watch` is on the directory that it points into,
    // and this is the name it points at.
    std::string link_name;
  };

  ~FilePathWatcherImpl() override = default;

  void HandleEvent(const InotifyEvent& event);
  bool ChangesTarget(size_t entry_index, const std::string& child) const;
  void ReportChange();

  void UpdateWatches();
  void WatchStep(const FilePath& path, WatchEntry* entry);
  void RemoveWatchIfUnused(int watch);

  void UpdateRecursiveWatches(int watch, bool is_directory);
  void UpdateRecursiveWatchesForPath(const FilePath& dir);
  void WatchSubdirectory(const FilePath& dir);
  void ForgetRecursiveWatch(int watch);
  void RemoveRecursiveWatches();

  scoped_refptr<FilePathWatcherImpl> self_;
  FilePathWatcher::Callback callback_;
  FilePath target_;
  bool recursive_ = false;
  std::vector<WatchEntry> entries_;

  // The directories strictly below the target; both maps hold the same pairs.
  std::unordered_map<int, FilePath> recursive_paths_by_watch_;
  std::map<FilePath, int> recursive_watches_by_path_;
};

}  // namespace base
