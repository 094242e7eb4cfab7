#include "base/files/file_path_watcher_impl.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/thread_task_runner_handle.h"

namespace base {
namespace {

constexpr int kInvalidWatch = InotifyReader::kInvalidWatch;

}  // namespace

bool FilePathWatcherImpl::Watch(const FilePath& path, bool recursive,
                                const FilePathWatcher::Callback& callback) {
  if (task_runner_ || !path.IsAbsolute() || !InotifyReader::Get().valid()) return false;
  task_runner_ = ThreadTaskRunnerHandle::Get();
  self_ = this;
  callback_ = callback;
  target_ = path;
  recursive_ = recursive;
  MessageLoop::current()->AddDestructionObserver(this);

  std::vector<std::string> components;
  target_.GetComponents(&components);
  entries_.resize(components.size());
  for (size_t i = 1; i < components.size(); ++i) entries_[i - 1].component = components[i];
  UpdateWatches();
  return true;
}

void FilePathWatcherImpl::Cancel() {
  if (!task_runner_ || cancelled_) {
    cancelled_ = true;
  } else if (task_runner_->RunsTasksOnCurrentThread()) {
    CancelOnMessageLoopThread();
  } else {
    task_runner_->PostTask(
        FROM_HERE, Bind(&FilePathWatcher::CancelWatch, scoped_refptr<PlatformDelegate>(this)));
  }
}

void FilePathWatcherImpl::CancelOnMessageLoopThread() {
  cancelled_ = true;
  const scoped_refptr<FilePathWatcherImpl> until_return = std::move(self_);
  if (!until_return) return;
  MessageLoop::current()->RemoveDestructionObserver(this);
  for (const WatchEntry& entry : std::exchange(entries_, {})) RemoveWatchIfUnused(entry.watch);
  RemoveRecursiveWatches();
  target_.clear();
  callback_.Reset();
}

void FilePathWatcherImpl::WillDestroyCurrentMessageLoop() { CancelOnMessageLoopThread(); }

void FilePathWatcherImpl::OnFilePathChanged(const InotifyEvent& event) {
  task_runner_->PostTask(FROM_HERE,
                         [self = scoped_refptr(this), event] { self->HandleEvent(event); });
}

void FilePathWatcherImpl::HandleEvent(const InotifyEvent& event) {
  bool updated = false;
  bool changed = false;
  for (size_t i = 0; i < entries_.size() && !changed; ++i) {
    const WatchEntry& entry = entries_[i];
    if (entry.watch != event.watch) continue;
    const bool on_the_way =
        event.child.empty() || event.child == entry.link_name || event.child == entry.component;
    changed = ChangesTarget(i, event.child);
    if (!on_the_way || !(event.created || event.deleted)) continue;
    if (!std::exchange(updated, true)) UpdateWatches();
    changed = changed || event.deleted || PathExists(target_);
  }
  if (!changed && !recursive_paths_by_watch_.contains(event.watch)) return;
  if (!updated) UpdateRecursiveWatches(event.watch, event.is_directory);
  ReportChange();
}

bool FilePathWatcherImpl::ChangesTarget(size_t entry_index, const std::string& child) const {
  const WatchEntry& entry = entries_[entry_index];
  if (entry.component.empty()) return entry.link_name.empty() || entry.link_name == child;
  return entries_[entry_index + 1].component.empty() && entry.component == child;
}

// Runs on copies, since the callback may destroy its watcher.
void FilePathWatcherImpl::ReportChange() {
  const FilePathWatcher::Callback callback = callback_;
  const FilePath target = target_;
  callback.Run(target, false);
}

void FilePathWatcherImpl::UpdateWatches() {
  std::vector<int> old_watches;
  FilePath path(FilePath::kSeparators);
  for (WatchEntry& entry : entries_) {
    old_watches.push_back(entry.watch);
    WatchStep(path, &entry);
    path = path.Append(entry.component);
  }
  for (const int watch : old_watches) RemoveWatchIfUnused(watch);
  UpdateRecursiveWatches(kInvalidWatch, true);
}

// A step that cannot be watched is no error: the step before it reports when it appears.
void FilePathWatcherImpl::WatchStep(const FilePath& path, WatchEntry* entry) {
  entry->link_name.clear();
  entry->watch = InotifyReader::Get().AddWatch(path, this);
  FilePath pointee;
  if (entry->watch != kInvalidWatch || !ReadSymbolicLink(path, &pointee)) return;

  if (!pointee.IsAbsolute()) pointee = path.DirName().Append(pointee);
  const FilePath directory = pointee.DirName();
  entry->watch = InotifyReader::Get().AddWatch(directory, this);
  if (entry->watch == kInvalidWatch) {
    PLOG(WARNING) << "Watch failed for " << directory;
    return;
  }
  entry->link_name = pointee.BaseName().value();
}

// Several entries may share one watch, as when the target is a link to a sibling.
void FilePathWatcherImpl::RemoveWatchIfUnused(int watch) {
  if (recursive_paths_by_watch_.contains(watch)) return;
  if (std::ranges::count(entries_, watch, &WatchEntry::watch) > 0) return;
  InotifyReader::Get().RemoveWatch(watch, this);
}

// Rescans the whole target, unless `watch` is on one of its subdirectories.
void FilePathWatcherImpl::UpdateRecursiveWatches(int watch, bool is_directory) {
  if (!recursive_) return;
  if (!DirectoryExists(target_)) return RemoveRecursiveWatches();
  const auto subdirectory = recursive_paths_by_watch_.find(watch);
  if (subdirectory == recursive_paths_by_watch_.end()) {
    UpdateRecursiveWatchesForPath(target_);
  } else if (is_directory) {
    UpdateRecursiveWatchesForPath(FilePath(subdirectory->second));
  }
}

void FilePathWatcherImpl::UpdateRecursiveWatchesForPath(const FilePath& dir) {
  FileEnumerator walk(dir, true, FileEnumerator::kDirectories | FileEnumerator::kShowSymbolicLinks);
  for (FilePath found = walk.Next(); !found.empty(); found = walk.Next()) WatchSubdirectory(found);
}

void FilePathWatcherImpl::WatchSubdirectory(const FilePath& dir) {
  const int watch = InotifyReader::Get().AddWatch(dir, this);
  const auto known = recursive_watches_by_path_.find(dir);
  if (known != recursive_watches_by_path_.end()) {
    const int old_watch = known->second;
    if (old_watch == watch) return;
    ForgetRecursiveWatch(old_watch);
    RemoveWatchIfUnused(old_watch);
  }
  if (watch == kInvalidWatch) return;
  ForgetRecursiveWatch(watch);  // A renamed directory is still listed under its old path.
  recursive_paths_by_watch_.emplace(watch, dir);
  recursive_watches_by_path_.emplace(dir, watch);
}

void FilePathWatcherImpl::ForgetRecursiveWatch(int watch) {
  if (const auto pair = recursive_paths_by_watch_.extract(watch)) {
    recursive_watches_by_path_.erase(pair.mapped());
  }
}

void FilePathWatcherImpl::RemoveRecursiveWatches() {
  recursive_paths_by_watch_.clear();
  for (const auto& [path, watch] : std::exchange(recursive_watches_by_path_, {})) {
    RemoveWatchIfUnused(watch);
  }
}

}  // namespace base
