#include "common/TeskEpollSubSystem/epoll_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "base/logging.h"
#include "base/time/time.h"

namespace net {
namespace {

constexpr int kEpollSizeHint = 1024;
constexpr size_t kBucketCountHint = 100;
constexpr uint32_t kAlwaysReported = EPOLLERR | EPOLLHUP;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;

}  // namespace

// Empties the wake pipe.
class ReadPipeCallback : public EpollCallbackInterface {
 public:
  void OnEvent(int fd, EpollEvent* event) override {
    CHECK(event->in_events == EPOLLIN);
    char bytes[4];
    while (read(fd, bytes, sizeof(bytes)) > 0) {
    }
  }
};

TrueFalseGuard::TrueFalseGuard(bool* guarded_bool) : guarded_bool_(guarded_bool) {
  CHECK(guarded_bool_ != nullptr);
  CHECK(*guarded_bool_ == false);
  *guarded_bool_ = true;
}

EpollServer::EpollServer()
    : epoll_fd_(epoll_create(kEpollSizeHint)),
      wake_callback_(std::make_unique<ReadPipeCallback>()) {
  CHECK(epoll_fd_ != -1);
  registrations_.rehash(kBucketCountHint);
  all_alarms_.rehash(kBucketCountHint);
  alarms_to_skip_.rehash(kBucketCountHint);
  int pipe_fds[2];
  // A full pipe already holds a wake, so Wake need not wait for room.
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) < 0) {
    const int error = errno;
    LOG(FATAL) << "Error " << error << " in pipe(): " << std::strerror(error);
  }
  read_fd_ = pipe_fds[0];
  write_fd_ = pipe_fds[1];
  EpollServer::RegisterFD(read_fd_, wake_callback_.get(), EPOLLIN);
}

EpollServer::~EpollServer() {
  VLOG(2) << "Shutting down epoll server ";
  // A callback may unregister any descriptor or alarm meanwhile, so no iterator is kept.
  while (!registrations_.empty()) {
    auto& [fd, entry] = *registrations_.begin();
    entry.in_use = true;
    if (entry.callback) entry.callback->OnShutdown(this, fd);
    RemoveFromReadyList(&entry);
    registrations_.erase(int{fd});
  }
  while (!alarm_map_.empty()) {
    const AlarmToken first = alarm_map_.begin();
    EpollAlarmCallbackInterface* const alarm = first->second;
    alarm->OnShutdown(this);
    if (all_alarms_.erase(alarm) != 0) alarm_map_.erase(first);
  }
  close(read_fd_);
  close(write_fd_);
  close(epoll_fd_);
}

void EpollServer::RegisterFD(int fd, EpollCallbackInterface* cb, uint32_t event_mask) {
  CHECK(cb);
  // First, because the server's thread may dispatch an event as soon as the descriptor is added.
  SetNonblocking(fd);
  EpollCallbackInterface* replaced = nullptr;
  {
    std::lock_guard lock(lock_);
    CBAndEventMask& entry = registrations_[fd];
    replaced = std::exchange(entry.callback, cb);
    if (replaced) {
      RemoveFromReadyList(&entry);
      ModFD(fd, event_mask);
    } else {
      AddFD(fd, event_mask);
    }
    entry.fd = fd;
    entry.event_mask = event_mask;
    entry.events_to_fake = 0;
  }
  if (replaced) replaced->OnUnregistration(fd, true);
  cb->OnRegistration(this, fd, event_mask);
}

void EpollServer::RegisterFDForWrite(int fd, EpollCallbackInterface* cb) {
  RegisterFD(fd, cb, EPOLLOUT);
}

void EpollServer::RegisterFDForReadWrite(int fd, EpollCallbackInterface* cb) {
  RegisterFD(fd, cb, EPOLLIN | EPOLLOUT);
}

void EpollServer::RegisterFDForRead(int fd, EpollCallbackInterface* cb) {
  RegisterFD(fd, cb, EPOLLIN);
}

void EpollServer::UnregisterFD(int fd) {
  EpollCallbackInterface* callback = nullptr;
  {
    std::lock_guard lock(lock_);
    CBAndEventMask* const entry = FindRegistered(fd);
    if (!entry) return;
    RemoveFromReadyList(entry);
    DelFD(fd);
    callback = std::exchange(entry->callback, nullptr);
    entry->event_mask = 0;
    entry->events_to_fake = 0;
    // Otherwise the dispatch erases it, once the callback has returned.
    if (!entry->in_use) registrations_.erase(fd);
  }
  callback->OnUnregistration(fd, false);
}

void EpollServer::ModifyCallback(int fd, uint32_t event_mask) { ModifyFD(fd, ~0u, event_mask); }
void EpollServer::StopRead(int fd) { ModifyFD(fd, EPOLLIN, 0); }
void EpollServer::StartRead(int fd) { ModifyFD(fd, 0, EPOLLIN); }
void EpollServer::StopWrite(int fd) { ModifyFD(fd, EPOLLOUT, 0); }
void EpollServer::StartWrite(int fd) { ModifyFD(fd, 0, EPOLLOUT); }

void EpollServer::ModifyFD(int fd, uint32_t events_to_remove, uint32_t events_to_add) {
  std::unique_lock lock(lock_);
  CBAndEventMask* const entry = FindRegistered(fd);
  if (!entry) {
    VLOG_IF(2, !registrations_.contains(fd))
        << "Didn't find the fd " << fd << "in internal structures";
    return;
  }
  const uint32_t event_mask = (entry->event_mask & ~events_to_remove) | events_to_add;
  VLOG(3) << "fd " << fd << " mask " << EventMaskToString(entry->event_mask) << "-> "
          << EventMaskToString(event_mask);
  entry->event_mask = event_mask;
  ModFD(fd, event_mask);
  EpollCallbackInterface* const callback = entry->callback;
  lock.unlock();
  callback->OnModification(fd, event_mask);
}

EpollServer::CBAndEventMask* EpollServer::FindRegistered(int fd) {
  const auto found = registrations_.find(fd);
  return found != registrations_.end() && found->second.callback ? &found->second : nullptr;
}

int EpollServer::NumFDsRegistered() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(registrations_.size()) - 1;
}

void EpollServer::DelFD(int fd) const { Control(EPOLL_CTL_DEL, "removal", fd, 0); }

void EpollServer::AddFD(int fd, uint32_t event_mask) const {
  Control(EPOLL_CTL_ADD, "insertion", fd, event_mask | kAlwaysReported);
}

void EpollServer::ModFD(int fd, uint32_t event_mask) const {
  Control(EPOLL_CTL_MOD, "modification", fd, event_mask | kAlwaysReported);
}

void EpollServer::Control(int operation, const char* noun, int fd, uint32_t events) const {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd_, operation, fd, &event) == 0) return;
  const int error = errno;
  LOG(FATAL) << "Epoll set " << noun << " error for fd " << fd << ": " << std::strerror(error);
}

int EpollServer::GetFlags(int fd) { return fcntl(fd, F_GETFL, 0); }

int EpollServer::SetFlags(int fd, int flags) { return fcntl(fd, F_SETFL, flags | O_NONBLOCK); }

void EpollServer::SetNonblocking(int fd) {
  const int flags = GetFlags(fd);
  if (flags == -1) {
    const int error = errno;
    LOG(FATAL) << "Error " << error << " doing fcntl(" << fd
               << ", F_GETFL, 0): " << std::strerror(error);
  }
  if (!(flags & O_NONBLOCK) && SetFlags(fd, flags) == -1) {
    const int error = errno;
    LOG(FATAL) << "Error " << error << " doing fcntl(" << fd << ", F_SETFL, " << flags
               << "): " << std::strerror(error);
  }
}

void EpollServer::Wake() {
  const char byte = 'd';
  std::ignore = write(write_fd_, &byte, sizeof(byte));
}

void EpollServer::WaitForEventsAndExecuteCallbacks() {
  if (in_wait_) {
    LOG(ERROR) << "Attempting to call WaitForEventsAndExecuteCallbacks when an ancestor to the "
                  "current function is already WaitForEventsAndExecuteCallbacks!";
    return;
  }
  TrueFalseGuard waiting(&in_wait_);
  const bool has_alarms = !alarm_map_.empty();
  WaitForEventsAndCallHandleEvents(has_alarms ? TimeoutUntilFirstAlarm() : timeout_in_us_,
                                   events_.data(), kMaxEventsPerWait);
  if (has_alarms) CallAndReregisterAlarmEvents();
  recorded_now_in_us_ = 0;
}

int64_t EpollServer::TimeoutUntilFirstAlarm() const {
  const int64_t until_alarm = std::max<int64_t>(alarm_map_.begin()->first - NowInUsec(), 0);
  return timeout_in_us_ < 0 ? until_alarm : std::min(until_alarm, timeout_in_us_);
}

int EpollServer::WaitInMilliseconds(int64_t timeout_in_us) const {
  if (std::lock_guard lock(lock_); timeout_in_us == 0 || ready_list_) return 0;
  if (timeout_in_us < 0) {
    LOG(INFO) << "Negative epoll timeout: " << timeout_in_us
              << "us; epoll will wait forever for events.";
    return -1;
  }
  return static_cast<int>(std::clamp<int64_t>(timeout_in_us / kMicrosecondsPerMillisecond, 1,
                                              std::numeric_limits<int>::max()));
}

int EpollServer::epoll_wait_impl(int epoll_fd, epoll_event* events, int max_events,
                                 int timeout_in_ms) {
  return epoll_wait(epoll_fd, events, max_events, timeout_in_ms);
}

void EpollServer::WaitForEventsAndCallHandleEvents(int64_t timeout_in_us, epoll_event* events,
                                                   int max_events) {
  const int count =
      epoll_wait_impl(epoll_fd_, events, max_events, WaitInMilliseconds(timeout_in_us));
  const int error = errno;
  VLOG(3) << "nfds=" << count;
  recorded_now_in_us_ = NowInUsec();
  for (int i = 0; i < count; ++i) HandleEvent(events[i].data.fd, events[i].events);
  if (count < 0 && error != EINTR && error != 0) {
    LOG(FATAL) << "Error " << error << " in epoll_wait: " << std::strerror(error);
  }
  CallReadyListCallbacks();
}

void EpollServer::HandleEvent(int fd, uint32_t event_mask) {
  std::lock_guard lock(lock_);
  if (CBAndEventMask* const entry = FindRegistered(fd)) {
    entry->events_asserted = event_mask;
    AddToReadyList(entry);
  }
}

void EpollServer::CallReadyListCallbacks() {
  std::unique_lock lock(lock_);
  CHECK(tmp_list_ == nullptr);
  // What becomes ready during the callbacks waits for the next dispatch.
  tmp_list_ = std::exchange(ready_list_, nullptr);
  if (tmp_list_) tmp_list_->back_link = &tmp_list_;

  while (CBAndEventMask* const entry = tmp_list_) {
    RemoveFromReadyList(entry);
    EpollEvent event;
    event.in_events =
        std::exchange(entry->events_asserted, 0) | std::exchange(entry->events_to_fake, 0);
    const int fd = entry->fd;
    EpollCallbackInterface* const callback = entry->callback;
    {
      TrueFalseGuard in_use(&entry->in_use);
      lock.unlock();
      callback->OnEvent(fd, &event);
      lock.lock();
    }
    if (!entry->callback) {
      registrations_.erase(fd);
    } else if (event.out_ready_mask != 0) {
      entry->events_to_fake = event.out_ready_mask;
      AddToReadyList(entry);
    }
  }
}

void EpollServer::AddToReadyList(CBAndEventMask* entry) {
  if (entry->back_link) return;
  entry->next = std::exchange(ready_list_, entry);
  entry->back_link = &ready_list_;
  if (entry->next) entry->next->back_link = &entry->next;
  ++ready_list_size_;
}

void EpollServer::RemoveFromReadyList(CBAndEventMask* entry) {
  if (!entry->back_link) return;
  *entry->back_link = entry->next;
  if (entry->next) entry->next->back_link = entry->back_link;
  entry->next = nullptr;
  entry->back_link = nullptr;
  if (--ready_list_size_ == 0) {
    CHECK(ready_list_ == nullptr);
    CHECK(tmp_list_ == nullptr);
  }
}

void EpollServer::SetFDReady(int fd, uint32_t events_to_fake) {
  std::lock_guard lock(lock_);
  if (CBAndEventMask* const entry = FindRegistered(fd)) {
    entry->events_to_fake = events_to_fake;
    AddToReadyList(entry);
  }
}

void EpollServer::SetFDNotReady(int fd) {
  std::lock_guard lock(lock_);
  if (CBAndEventMask* const entry = FindRegistered(fd)) RemoveFromReadyList(entry);
}

bool EpollServer::IsFDReady(int fd) const {
  std::lock_guard lock(lock_);
  const auto found = registrations_.find(fd);
  return found != registrations_.end() && found->second.callback && found->second.back_link;
}

void EpollServer::VerifyReadyList() const {
  std::lock_guard lock(lock_);
  int count = 0;
  for (const CBAndEventMask* head : {ready_list_, tmp_list_}) {
    for (const CBAndEventMask* entry = head; entry; entry = entry->next) ++count;
  }
  CHECK(count == ready_list_size_) << "Ready list size does not match count";
}

int64_t EpollServer::NowInUsec() const { return base::Time::Now().ToInternalValue(); }

int64_t EpollServer::ApproximateNowInUsec() const {
  return recorded_now_in_us_ != 0 ? recorded_now_in_us_ : NowInUsec();
}

void EpollServer::RegisterAlarm(int64_t time_in_us, EpollAlarmCallbackInterface* ac) {
  CHECK(ac);
  if (!all_alarms_.insert(ac).second) LOG(FATAL) << "Alarm already exists " << ac;
  ac->OnRegistration(alarm_map_.emplace(time_in_us, ac), this);
}

void EpollServer::UnregisterAlarm(const AlarmToken& token) {
  EpollAlarmCallbackInterface* const alarm = token->second;
  alarm_map_.erase(token);
  all_alarms_.erase(alarm);
  alarm->OnUnregistration();
}

bool EpollServer::ContainsAlarm(EpollAlarmCallbackInterface* alarm) const {
  return all_alarms_.contains(alarm);
}

void EpollServer::CallAndReregisterAlarmEvents() {
  const int64_t now = recorded_now_in_us_;
  auto entry = alarm_map_.begin();
  while (entry != alarm_map_.end() && entry->first <= now) {
    EpollAlarmCallbackInterface* const alarm = entry->second;
    if (alarms_to_skip_.contains(alarm)) {
      ++entry;
      continue;
    }
    all_alarms_.erase(alarm);
    const int64_t next_time = alarm->OnAlarm();
    entry = alarm_map_.erase(entry);
    if (next_time <= 0) continue;
    if (next_time <= now) alarms_to_skip_.insert(alarm);
    RegisterAlarm(next_time, alarm);
  }
  alarms_to_skip_.clear();
}

std::string EpollServer::EventMaskToString(uint32_t event_mask) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {EPOLLIN, "EPOLLIN "},         {EPOLLPRI, "EPOLLPRI "},       {EPOLLOUT, "EPOLLOUT "},
      {EPOLLRDNORM, "EPOLLRDNORM "}, {EPOLLRDBAND, "EPOLLRDBAND "}, {EPOLLWRNORM, "EPOLLWRNORM "},
      {EPOLLWRBAND, "EPOLLWRBAND "}, {EPOLLMSG, "EPOLLMSG "},       {EPOLLERR, "EPOLLERR "},
      {EPOLLHUP, "EPOLLHUP "},       {EPOLLET, "EPOLLET "}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (event_mask & bit) text += name;
  }
  return text;
}

void EpollServer::LogStateOnCrash() const {
  LOG(ERROR) << "----------------------Epoll Server---------------------------";
  LOG(ERROR) << "Epoll server " << this << " polling on fd " << epoll_fd_;
  LOG(ERROR) << "timeout_in_us_: " << timeout_in_us_;
  LOG(ERROR) << alarm_map_.size() << " alarms registered.";
  for (const auto& [time, alarm] : alarm_map_) {
    LOG(ERROR) << "Alarm " << alarm << " registered at time " << time
               << " and should be skipped = " << alarms_to_skip_.contains(alarm);
  }
  std::lock_guard lock(lock_);
  LOG(ERROR) << registrations_.size() << " fd callbacks registered.";
  for (const auto& [fd, entry] : registrations_) {
    LOG(ERROR) << "fd: " << fd << " with mask " << entry.event_mask
               << " registered with cb: " << entry.callback;
  }
  LOG(ERROR) << "----------------------/Epoll Server--------------------------";
}

EpollAlarm::~EpollAlarm() {
  if (registered_) server_->UnregisterAlarm(token_);
}

int64_t EpollAlarm::OnAlarm() {
  registered_ = false;
  return 0;
}

void EpollAlarm::OnRegistration(const EpollServer::AlarmToken& token, EpollServer* server) {
  token_ = token;
  server_ = server;
  registered_ = true;
}

void EpollAlarm::OnUnregistration() { registered_ = false; }

void EpollAlarm::OnShutdown(EpollServer* /*server*/) {
  registered_ = false;
  server_ = nullptr;
}

}  // namespace net
