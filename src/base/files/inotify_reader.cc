#include "base/files/inotify_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/eintr.h"
#include "base/files/file_path_watcher_impl.h"
#include "base/lazy_instance.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/trace_event/trace_log.h"

namespace base {
namespace {

constexpr uint32_t kEventMask =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR;

constinit LeakyLazyInstance<InotifyReader> g_reader;

}  // namespace

InotifyReader& InotifyReader::Get() { return g_reader.Get(); }

InotifyReader::InotifyReader() : thread_("inotify_reader"), inotify_fd_(inotify_init1(IN_CLOEXEC)) {
  if (!inotify_fd_.is_valid()) {
    PLOG(ERROR) << "inotify_init() failed";
    return;
  }
  valid_ = CreateShutdownPipe() && thread_.Start() &&
           thread_.message_loop()->task_runner()->PostTask(FROM_HERE, [this] { ReadEvents(); });
}

int InotifyReader::AddWatch(const FilePath& path, FilePathWatcherImpl* watcher) {
  if (!valid_) return kInvalidWatch;
  const AutoLock lock(lock_);
  const int watch = inotify_add_watch(inotify_fd_.get(), path.value().c_str(), kEventMask);
  if (watch != kInvalidWatch) watchers_[watch].insert(watcher);
  return watch;
}

void InotifyReader::RemoveWatch(int watch, FilePathWatcherImpl* watcher) {
  const AutoLock lock(lock_);
  const auto found = watchers_.find(watch);
  if (found == watchers_.end()) return;
  found->second.erase(watcher);
  if (!found->second.empty()) return;
  watchers_.erase(found);
  inotify_rm_watch(inotify_fd_.get(), watch);
}

bool InotifyReader::CreateShutdownPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  shutdown_read_end_.reset(ends[0]);
  shutdown_write_end_.reset(ends[1]);
  return true;
}

void InotifyReader::ReadEvents() {
  trace_event::TraceLog::GetInstance()->SetCurrentThreadBlocksMessageLoop();
  std::string events;
  while (WaitForEvents() && ReadWaitingEvents(&events)) DispatchAll(events);
}

bool InotifyReader::WaitForEvents() const {
  pollfd descriptors[] = {{shutdown_read_end_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
  if (RetryOnEintr([&] { return poll(descriptors, std::size(descriptors), -1); }) < 0) {
    PLOG(WARNING) << "select failed";
    return false;
  }
  return descriptors[0].revents == 0;
}

bool InotifyReader::ReadWaitingEvents(std::string* events) const {
  const int fd = inotify_fd_.get();
  int waiting = 0;
  if (RetryOnEintr([&] { return ioctl(fd, FIONREAD, &waiting); }) != 0) {
    PLOG(WARNING) << "ioctl failed";
    return false;
  }
  events->resize(static_cast<size_t>(waiting));
  const ssize_t count = RetryOnEintr([&] { return read(fd, events->data(), events->size()); });
  if (count < 0) {
    PLOG(WARNING) << "read from inotify fd failed";
    return false;
  }
  events->resize(static_cast<size_t>(count));
  return true;
}

void InotifyReader::DispatchAll(StringPiece events) {
  while (events.size() >= sizeof(inotify_event)) {
    inotify_event header;
    std::memcpy(&header, events.data(), sizeof(header));
    const StringPiece padded_name = events.substr(sizeof(header), header.len);
    events = events.substr(sizeof(header) + header.len);
    if (header.mask & IN_IGNORED) continue;
    Dispatch({.watch = header.wd,
              .child = padded_name.substr(0, padded_name.find('\0')).as_string(),
              .created = (header.mask & (IN_CREATE | IN_MOVED_TO)) != 0,
              .deleted = (header.mask & (IN_DELETE | IN_MOVED_FROM)) != 0,
              .is_directory = (header.mask & IN_ISDIR) != 0});
  }
}

void InotifyReader::Dispatch(const InotifyEvent& event) {
  std::vector<scoped_refptr<FilePathWatcherImpl>> watchers;
  {
    const AutoLock lock(lock_);
    const auto found = watchers_.find(event.watch);
    if (found != watchers_.end()) watchers.assign(found->second.begin(), found->second.end());
  }
  for (const auto& watcher : watchers) watcher->OnFilePathChanged(event);
}

}  // namespace base
