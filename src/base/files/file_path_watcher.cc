#include "base/files/file_path_watcher.h"

#include "base/files/file_path_watcher_impl.h"

namespace base {

FilePathWatcher::PlatformDelegate::PlatformDelegate() = default;

FilePathWatcher::PlatformDelegate::~PlatformDelegate() = default;

FilePathWatcher::FilePathWatcher() : impl_(MakeRefCounted<FilePathWatcherImpl>()) {}

FilePathWatcher::~FilePathWatcher() { impl_->Cancel(); }

bool FilePathWatcher::Watch(const FilePath& path, bool recursive, const Callback& callback) {
  return impl_->Watch(path, recursive, callback);
}

void FilePathWatcher::CancelWatch(const scoped_refptr<PlatformDelegate>& delegate) {
  delegate->CancelOnMessageLoopThread();
}

}  // namespace base
