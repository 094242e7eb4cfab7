#include "common/appSocket/epoll/lumo_socket_epoll_helper.h"

#include <vector>

#include "base/logging.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_errors.h"
#include "common/util/log_categories.h"

namespace {

// The bits of an event mask that are looked at.
constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
constexpr uint32_t kEdgeTriggered = EPOLLET;

uint32_t EventMaskOf(uint32_t word) {
  uint32_t mask = 0;
  if (word & LumoSocketEpollHelper::kReadyIn) mask |= EPOLLIN;
  if (word & LumoSocketEpollHelper::kReadyOut) mask |= EPOLLOUT;
  if (word & LumoSocketEpollHelper::kReadyError) mask |= EPOLLERR;
  return mask;
}

}  // namespace

// Instances.

int LumoSocketEpollHelper::EpollCreate(int /*size*/) {
  const int epfd = LumoSocket(kLumoEpollDomain, 0, 0);
  if (epfd < 0) return -1;
  auto instance = std::make_shared<OrvelSocketEpollInfor>(this, epfd);
  kry::StackLock lock(lock_);
  instances_[epfd] = std::move(instance);
  LOG_CATEGORY(g_LogEpollPoller, "LumoSocketEpollHelper::EpollCreate return fd=%d", epfd);
  return epfd;
}

int LumoSocketEpollHelper::EpollClose(int epfd) {
  VLOG(1) << "LumoSocketEpollHelper::EpollClose begin,epfd=" << epfd;
  const Instance instance = GetEpollInfor(epfd);
  if (!instance) return -1;
  instance->WakeUpAll();
  std::vector<Record> records;
  {
    kry::StackLock lock(lock_);
    for (const auto& [fd, record] : instance->watch_map_) records.push_back(record);
  }
  for (const Record& record : records) {
    RemoveAllSocketNotify(instance, record->fd());
    instance->DropRecord(record);
  }
  RemoveEpollInfor(epfd, instance);
  LOG_CATEGORY(g_LogEpollPoller, "LumoSocketEpollHelper::EpollClose end,epfd=%d", epfd);
  return 0;
}

LumoSocketEpollHelper::Instance LumoSocketEpollHelper::GetEpollInfor(int epfd) {
  kry::StackLock lock(lock_);
  const auto found = instances_.find(epfd);
  return found == instances_.end() ? nullptr : found->second;
}

LumoSocketEpollHelper::Record LumoSocketEpollHelper::GetEpollInfor(const Instance& instance,
                                                                   int fd) {
  kry::StackLock lock(lock_);
  const auto found = instance->watch_map_.find(fd);
  return found == instance->watch_map_.end() ? nullptr : found->second;
}

void LumoSocketEpollHelper::RemoveEpollInfor(int epfd, const Instance& instance) {
  kry::StackLock lock(lock_);
  const auto found = instances_.find(epfd);
  if (found != instances_.end() && found->second == instance) instances_.erase(found);
}

std::shared_ptr<LumoBaseSocket> LumoSocketEpollHelper::FindSocket(
    const OrvelSocketEpollInfor& instance, int fd) const {
  const LumoSocketManager* manager = instance.socket_manager_;
  return manager ? manager->GetSocketInfor(fd) : agent_->GetSocketObj(fd);
}

// Control.

int LumoSocketEpollHelper::EpollCtl(int epfd, int operation, int fd, epoll_event* event) {
  const Instance instance = GetEpollInfor(epfd);
  if (!instance) return -1;
  const Record record = GetEpollInfor(instance, fd);
  if (operation == EPOLL_CTL_ADD) {
    if (record) return FailWith(EEXIST);
    if (!event) return FailWith(EFAULT);
    return ProcessAddOpt(instance, fd, *event);
  }
  if (operation != EPOLL_CTL_MOD && operation != EPOLL_CTL_DEL) return -1;
  if (!record) {
    VLOG(0) << "LumoSocketEpollHelper::EpollCtl, Can't get epoll_infor,fd=" << fd;
    return -1;
  }
  if (operation == EPOLL_CTL_DEL) return ProcessDelOpt(instance, record);
  if (!event) return FailWith(EFAULT);
  return ProcessModOpt(instance, record, *event);
}

int LumoSocketEpollHelper::ProcessAddOpt(const Instance& instance, int fd,
                                         const epoll_event& event) {
  LumoSocketManager* manager = agent_->GetSocketManager(fd);
  if (!manager) return FailWith(EBADF);
  const Record record = AddFdInEpfdMap(fd, instance, manager);
  if (!record) return FailWith(EEXIST);
  {
    kry::StackLock lock(record->record_lock_);
    ProcessAddUpdateWatchStatus(*record, event.events);
    record->DumpStatus("LumoSocketEpollHelper::ProcessAddOpt");
  }
  if (const auto socket = FindSocket(*instance, fd)) {
    AddEpollInforOnSocket(instance, *socket);
    SyncSocketEpollEvent(*socket, *record);
  } else {
    VLOG(0) << "LumoSocketEpollHelper::ProcessAddOpt error ,no socket fd found,fd=" << fd;
    instance->AddErrorEvtInPoller(fd);
  }
  LOG_CATEGORY(g_LogEpollPoller, "LumoSocketEpollHelper::ProcessAddOpt end,fd=%d", fd);
  return 0;
}

LumoSocketEpollHelper::Record LumoSocketEpollHelper::AddFdInEpfdMap(int fd,
                                                                    const Instance& instance,
                                                                    LumoSocketManager* manager) {
  auto record = std::make_shared<OrvelEpollInfor>(instance.get(), fd);
  kry::StackLock lock(lock_);
  if (!instance->watch_map_.try_emplace(fd, record).second) return nullptr;
  // What an earlier socket of this descriptor left there is not this one's.
  instance->ready_list_.erase(fd);
  LumoSocketManager* none = nullptr;
  instance->socket_manager_.compare_exchange_strong(none, manager);
  return record;
}

void LumoSocketEpollHelper::ProcessAddUpdateWatchStatus(OrvelEpollInfor& record, uint32_t events) {
  record.SetLevelMode();
  if (events & kEdgeTriggered) record.SetEdgeMode();
  const bool level = record.IsLevelMode();
  if (events & kIn) level ? record.WatchEventIn() : record.AddWatchEdgeEventIn();
  if (events & kOut) level ? record.WatchEventOut() : record.AddWatchEdgeEventOut();
}

void LumoSocketEpollHelper::AddEpollInforOnSocket(const Instance& instance,
                                                  LumoBaseSocket& socket) {
  socket.AddSocketEvtObserver(instance);
}

// Called without a lock, since the socket's figures take its own.
void LumoSocketEpollHelper::SyncSocketEpollEvent(LumoBaseSocket& socket, OrvelEpollInfor& record) {
  OrvelSocketEpollInfor& instance = record.owner();
  const bool closing = socket.IsClosing();
  if (socket.GetAvailableDataSize() > 0 || closing) {
    LOG_CATEGORY(g_LogEpollPoller, "SyncSocketEpollEvent add EPOLL_EVT_IN fd=%d", record.fd());
    instance.HandleRecordEvt(record, kSocketEvtReadable, 1);
  }
  if (socket.GetAvaliableWriteBufferSize() > 0 || closing) {
    LOG_CATEGORY(g_LogEpollPoller, "SyncSocketEpollEvent add EPOLL_EVT_OUT fd=%d", record.fd());
    instance.HandleRecordEvt(record, kSocketEvtWritable, 1);
  }
}

int LumoSocketEpollHelper::ProcessModOpt(const Instance& instance, const Record& record,
                                         const epoll_event& event) {
  const auto socket = FindSocket(*instance, event.data.fd);
  if (!socket) return -1;
  {
    kry::StackLock lock(record->record_lock_);
    record->DumpStatus("LumoSocketEpollHelper::ProcessModOpt begin");
    if (!ProcessModUpdateWatchStatus(*instance, *record, event.events)) return -1;
    record->DumpStatus("LumoSocketEpollHelper::ProcessModOpt end");
  }
  SyncSocketEpollEvent(*socket, *record);
  return 0;
}

// False for a record that its socket's close has deleted meanwhile.
bool LumoSocketEpollHelper::ProcessModUpdateWatchStatus(OrvelSocketEpollInfor& instance,
                                                        OrvelEpollInfor& record, uint32_t events) {
  if (record.removed_) return false;
  if (events & kEdgeTriggered) record.SetEdgeMode();
  const bool level = record.IsLevelMode();
  if (events & kIn) {
    level ? record.WatchEventIn() : record.AddWatchEdgeEventIn();
  } else {
    level ? record.ClearWatchEventIn() : record.ClearWatchEdgeEventIn();
    instance.RemovePollerEvt(1, record);
  }
  if (events & kOut) {
    level ? record.WatchEventOut() : record.AddWatchEdgeEventOut();
  } else {
    level ? record.ClearWatchEventOut() : record.ClearWatchEdgeEventOut();
    instance.RemovePollerEvt(2, record);
  }
  return true;
}

int LumoSocketEpollHelper::ProcessDelOpt(const Instance& instance, const Record& record) {
  VLOG(1) << "ProcessDelOpt delete fd=" << record->fd();
  RemoveAllSocketNotify(instance, record->fd());
  {
    kry::StackLock lock(record->record_lock_);
    if (!record->removed_) {
      instance->RemovePollerEvt(1, *record);
      instance->RemovePollerEvt(2, *record);
    }
  }
  instance->DropRecord(record);
  return 0;
}

void LumoSocketEpollHelper::RemoveAllSocketNotify(const Instance& instance, int fd) {
  const auto socket = FindSocket(*instance, fd);
  if (!socket) return;
  CHECK_EQ(socket->RemoveSocketEvtObserver(instance.get()), 0) << "RemoveSocketEvtObserver failed";
  VLOG(1) << "RemoveSocketEvtObserver ok,fd=" << fd;
}

// Waiting.

int LumoSocketEpollHelper::EpollStartWait(int epfd) {
  const Instance instance = GetEpollInfor(epfd);
  if (!instance) return -1;
  instance->StartWait();
  return 0;
}

int LumoSocketEpollHelper::EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms,
                                     int* /*count*/) {
  const Instance instance = GetEpollInfor(epfd);
  if (!instance) return -1;
  if (!events && max_events > 0) return FailWith(EFAULT);
  bool empty = false;
  {
    kry::StackLock lock(lock_);
    empty = instance->ready_list_.empty();
  }
  if (timeout_ms != 0 && empty) instance->Wait(timeout_ms);
  const int written = ConvertResultToEpollEvent(events, max_events, *instance);
  if (written != 0) {
    VLOG(1) << "LumoSocketEpollHelper wakeup epoll wait epfd end: " << epfd << " timeout "
            << timeout_ms << " ret " << written;
  }
  return written;
}

int LumoSocketEpollHelper::ConvertResultToEpollEvent(epoll_event* events, int max_events,
                                                     OrvelSocketEpollInfor& instance) {
  int written = 0;
  std::vector<int> gone;
  kry::StackLock lock(lock_);
  auto& ready = instance.ready_list_;
  for (auto entry = ready.begin(); entry != ready.end() && written < max_events;) {
    const auto [fd, word] = *entry;
    const uint32_t mask = EventMaskOf(word);
    // A closed socket's entry is reported once. Its record has gone with the close, and the
    // descriptor may belong to a socket that this instance does not watch.
    if ((word & kReadyError) && (!agent_->GetSocketObj(fd) || !instance.watch_map_.contains(fd))) {
      gone.push_back(fd);
    }
    events[written].events = mask;
    events[written].data.fd = fd;
    ++written;
    VLOG(1) << "LumoSocketEpollHelper ConvertResultToEpollEvent fd=" << fd << " events " << mask;
    if ((word & kReadyEdge) && !(word & kReadyError)) {
      VLOG(0) << " edge mode " << word << " fd " << fd;
      entry = ready.erase(entry);
    } else {
      ++entry;
    }
  }
  for (const int fd : gone) ready.erase(fd);
  return written;
}

int LumoSocketEpollHelper::EpollWaitCancel(int epfd) {
  const Instance instance = GetEpollInfor(epfd);
  if (!instance) return -1;
  instance->WakeUpAll();
  LOG_CATEGORY(g_LogEpollPoller, "LumoSocketEpollHelper end cancel epoll wait epfd=%d", epfd);
  return 0;
}

// Settings.

bool LumoSocketEpollHelper::WatchSettingQuery(int epfd, int fd, uint32_t bit) {
  const Instance instance = GetEpollInfor(epfd);
  const Record record = instance ? GetEpollInfor(instance, fd) : nullptr;
  if (!record) return false;
  kry::StackLock lock(record->record_lock_);
  return record->epoll_evt_watch_status_ & bit;
}

bool LumoSocketEpollHelper::EpollWatchReadSettingQuery(int epfd, int fd) {
  return WatchSettingQuery(epfd, fd, SocketPoller::kWatchRead);
}

bool LumoSocketEpollHelper::EpollWatchWriteSettingQuery(int epfd, int fd) {
  return WatchSettingQuery(epfd, fd, SocketPoller::kWatchWrite);
}

bool LumoSocketEpollHelper::EpollWatchEdgeReadSettingQuery(int epfd, int fd) {
  return WatchSettingQuery(epfd, fd, SocketPoller::kWatchEdgeRead);
}

bool LumoSocketEpollHelper::EpollWatchEdgeWriteSettingQuery(int epfd, int fd) {
  return WatchSettingQuery(epfd, fd, SocketPoller::kWatchEdgeWrite);
}
