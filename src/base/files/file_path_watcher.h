#pragma once

#include <atomic>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"

namespace base {

class SingleThreadTaskRunner;

// Reports changes to one path, which need not exist yet, on the thread that called `Watch`. It
// follows the path through the replacement of any directory or link on the way.
//
// It may be destroyed on any thread, also by its own callback. Destroyed on another thread, it may
// still run the callback until the watching thread has got to the cancellation.
class FilePathWatcher {
 public:
  // `error` is never true on this platform. One change may be reported several times.
  using Callback = base::Callback<void(const FilePath& path, bool error)>;

  // The implementation, shared between the watcher and the tasks in flight.
  class PlatformDelegate : public RefCountedThreadSafe<PlatformDelegate> {
   public:
    virtual bool Watch(const FilePath& path, bool recursive, const Callback& callback) = 0;
    // From any thread.
    virtual void Cancel() = 0;
    virtual void CancelOnMessageLoopThread() = 0;

   protected:
    friend class RefCountedThreadSafe<PlatformDelegate>;

    PlatformDelegate();
    virtual ~PlatformDelegate();

    // Set once, by `Watch`.
    scoped_refptr<SingleThreadTaskRunner> task_runner_;
    std::atomic<bool> cancelled_ = false;
  };

  FilePathWatcher();
  FilePathWatcher(const FilePathWatcher&) = delete;
  FilePathWatcher& operator=(const FilePathWatcher&) = delete;
  virtual ~FilePathWatcher();

  // The calling thread must run a message loop. For a directory it reports the direct children, and
  // with `recursive` everything below. False when `path` is not absolute, when this watcher is in
  // use already, and when the system cannot watch files.
  bool Watch(const FilePath& path, bool recursive, const Callback& callback);

  static bool RecursiveWatchAvailable() { return true; }

  // The task that cancels a watch on its own thread.
  static void CancelWatch(const scoped_refptr<PlatformDelegate>& delegate);

 private:
  const scoped_refptr<PlatformDelegate> impl_;
};

}  // namespace base
