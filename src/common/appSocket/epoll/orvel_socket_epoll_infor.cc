/*
 * Turns socket events into ready words for an instance's list and lets waits sleep until something
 * is reported. An event is matched to its watch record under the helper's lock and then applied
 * under the record's lock: the status word changes first, and from it the ready list gains or
 * loses a bit. A close skips the status word, leaves an error bit in the list and drops the
 * record. Read and write entries and closes wake the sleepers, which use a mutex of their own.
 */
#include <chrono>

#include "base/logging.h"
#include "common/appSocket/api/lumo_socket_types.h"
#include "common/appSocket/epoll/lumo_socket_epoll_helper.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/util/log_categories.h"

using Helper = LumoSocketEpollHelper;
using EpollInstance = Helper::OrvelSocketEpollInfor;
using EpollRecord = Helper::OrvelEpollInfor;

namespace {

constexpr int kReadType = 1;
constexpr int kWriteType = 2;
constexpr int kNoTimeout = -1;

}  // namespace

// A record.

void EpollRecord::UpdateReadStatus_nts(int flag) {
  Update_nts(kReadType, SocketPoller::kReadable, SocketPoller::kReadShadow, flag);
}

void EpollRecord::UpdateWriteStatus_nts(int flag) {
  Update_nts(kWriteType, SocketPoller::kWritable, SocketPoller::kWriteShadow, flag);
}

// The shadow changes after the ready list, which thus sees the state before this update.
void EpollRecord::Update_nts(int type, uint32_t bit, uint32_t shadow, int flag) {
  if (flag) {
    epoll_socket_status_ |= bit;
    owner_->AddPollerEvt(type, *this);
    // For a record that watches the edge, the shadow silences repeats. The first readable event
    // finds kReadable without its shadow and puts 0x401 in the list, then the shadow is set; a
    // second one finds both bits and adds nothing. A call with flag 0 clears both, so the next
    // readable event is reported again.
    epoll_socket_status_ |= shadow;
  } else {
    epoll_socket_status_ &= ~bit;
    owner_->RemovePollerEvt(type, *this);
    epoll_socket_status_ &= ~shadow;
  }
}

void EpollRecord::DumpStatus(const char* description) const {
  LOG_CATEGORY(g_LogEpollPoller,
               "OrvelEpollInfor::DumpStatus(%s): fd=%d epoll_evt_watch_status_=0x%x "
               "epoll_socket_status_=0x%d",
               description, fd_, epoll_evt_watch_status_, static_cast<int>(epoll_socket_status_));
}

// An instance.

EpollInstance::OrvelSocketEpollInfor(LumoSocketEpollHelper* helper, int epfd)
    : helper_(helper), epfd_(epfd) {
  LOG_CATEGORY(g_LogEpollPoller, "OrvelSocketEpollInfor::OrvelSocketEpollInfor,epfd=%d", epfd_);
}

EpollInstance::~OrvelSocketEpollInfor() {
  LOG_CATEGORY(g_LogEpollPoller, "OrvelSocketEpollInfor::~OrvelSocketEpollInfor,epfd=%d", epfd_);
}

void EpollInstance::NotifyEvt(LumoBaseSocket* socket, int event, int flag) {
  ProcessSocketEvt(socket->GetSocketFd(), event, flag);
}

void EpollInstance::ProcessSocketEvt(int fd, int event, int flag) {
  // This pointer keeps the record alive once the helper's lock is released. That lock must go
  // before HandleRecordEvt takes the record's lock, which comes earlier in the lock order.
  std::shared_ptr<EpollRecord> record;
  {
    kry::StackLock lock(helper_->lock_);
    const auto instance = helper_->instances_.find(epfd_);
    // The number alone does not show that this instance is still open, since a newer one may have
    // the same epfd by now; hence the pointers are compared too.
    if (instance == helper_->instances_.end() || instance->second.get() != this) return;
    if (const auto found = watch_map_.find(fd); found != watch_map_.end()) record = found->second;
  }
  if (!record) return;
  if (event == kSocketEvtClosed) return ProcessSocketCloseEvt(fd);
  HandleRecordEvt(*record, event, flag);
}

void EpollInstance::HandleRecordEvt(EpollRecord& record, int event, int flag) {
  kry::StackLock lock(record.record_lock_);
  // The event may have fetched the record just before DropRecord marked it. Holding the lock from
  // here to the ready list update also keeps status word and list in step when two threads report
  // at once.
  if (record.removed_) return;
  if (event == kSocketEvtReadable) record.UpdateReadStatus_nts(flag);
  if (event == kSocketEvtWritable) record.UpdateWriteStatus_nts(flag);
  if (event == kSocketEvtError) AddErrorEvtInPoller(record.fd());
}

// The socket is leaving the descriptor table and has forgotten its observers.
void EpollInstance::ProcessSocketCloseEvt(int fd) {
  std::shared_ptr<EpollRecord> record;
  uint32_t word = 0;
  {
    kry::StackLock lock(helper_->lock_);
    // Indexing creates a zero word when there is no entry, so an idle descriptor gets 0x4 and a
    // readable one goes from 0x1 to 0x5. The entry outlives the record dropped below, so a later
    // wait can still find it.
    word = ready_list_[fd] |= Helper::kReadyError;
    if (const auto found = watch_map_.find(fd); found != watch_map_.end()) record = found->second;
  }
  VLOG(1) << __func__ << " Update lumo socket fd=" << fd << " status=" << word;
  WakeUpAll();
  if (record) DropRecord(record);
}

void EpollInstance::DropRecord(const std::shared_ptr<EpollRecord>& record) {
  {
    kry::StackLock lock(record->record_lock_);
    // Marked before it leaves the map, so that a thread which already holds the record stops in
    // HandleRecordEvt instead of touching the ready list.
    record->removed_ = true;
  }
  kry::StackLock lock(helper_->lock_);
  const auto found = watch_map_.find(record->fd());
  // The descriptor may have been added anew in the meantime; that newer record has to stay.
  if (found != watch_map_.end() && found->second == record) watch_map_.erase(found);
}

// The ready list.

void EpollInstance::AddPollerEvt(int type, EpollRecord& record) {
  const int fd = record.fd();
  LOG_CATEGORY(g_LogEpollPoller, "LumoSocketEpollHelper::AddPollerEvt begein , evt_type=%d fd=%d",
               type, fd);
  record.DumpStatus("OrvelSocketEpollInfor::AddPollerEvt");
  bool added = false;
  // Level mode looks only at the present state, so a repeated readable event sets the entry again.
  // Edge mode goes through the SocketCanEdge tests, which fail while the shadow bit is set.
  if (record.IsLevelMode()) {
    if (type == kReadType && record.NeedWatchReadEvt() && record.SocketCanRead()) {
      AddReadEvtInPoller(true, fd);
      added = true;
    } else if (type == kWriteType && record.NeedWatchWriteEvt() && record.SocketCanWrite()) {
      AddWriteEvtInPoller(true, fd);
      added = true;
    }
  } else if (type == kReadType && record.NeedWatchEdgeReadEvt() && record.SocketCanEdgeRead()) {
    AddReadEvtInPoller(false, fd);
    added = true;
  } else if (type == kWriteType && record.NeedWatchEdgeWriteEvt() && record.SocketCanEdgeWrite()) {
    AddWriteEvtInPoller(false, fd);
    added = true;
  }
  LOG_CATEGORY(g_LogEpollPoller,
               "LumoSocketEpollHelper::AddPollerEvt end  , evt_type=%d ,result:%d", type,
               added ? 1 : 0);
  // The entry is in the list before the wake-up, so a woken wait finds it. An event that is not
  // watched disturbs nobody.
  if (added) WakeUpAll();
}

void EpollInstance::RemovePollerEvt(int type, EpollRecord& record) {
  if (type == kReadType) RemoveReadEvtInPoller(record.fd());
  if (type == kWriteType) RemoveWriteEvtInPoller(record.fd());
}

void EpollInstance::AddReadEvtInPoller(bool level, int fd) {
  // The edge bit belongs to the whole entry, not to one direction. A level event on 0x401 clears
  // it and leaves 0x1, an entry that does not leave the list on being reported.
  UpdateReadyEntry(__func__, fd, Helper::kReadyIn | (level ? 0 : Helper::kReadyEdge),
                   level ? Helper::kReadyEdge : 0);
}

void EpollInstance::AddWriteEvtInPoller(bool level, int fd) {
  UpdateReadyEntry(__func__, fd, Helper::kReadyOut | (level ? 0 : Helper::kReadyEdge),
                   level ? Helper::kReadyEdge : 0);
}

void EpollInstance::AddErrorEvtInPoller(int fd) {
  UpdateReadyEntry(__func__, fd, Helper::kReadyError, 0);
}

void EpollInstance::RemoveReadEvtInPoller(int fd) {
  RemoveReadyBit(__func__, fd, Helper::kReadyIn, Helper::kReadyOut);
}

void EpollInstance::RemoveWriteEvtInPoller(int fd) {
  RemoveReadyBit(__func__, fd, Helper::kReadyOut, Helper::kReadyIn);
}

void EpollInstance::UpdateReadyEntry(const char* operation, int fd, uint32_t set, uint32_t clear) {
  kry::StackLock lock(helper_->lock_);
  uint32_t& word = ready_list_[fd];
  word = (word & ~clear) | set;
  VLOG(1) << "Update lumo socket info " << operation << " fd=" << fd << " status=" << word;
}

// An entry keeps only what the other direction still has to report.
void EpollInstance::RemoveReadyBit(const char* operation, int fd, uint32_t bit, uint32_t other) {
  kry::StackLock lock(helper_->lock_);
  const auto found = ready_list_.find(fd);
  if (found == ready_list_.end()) return;
  // Taking the read bit from 0x403 leaves 0x402, since writing is still to be reported. Taking it
  // from 0x401 erases the entry, because an edge bit alone reports nothing.
  if (found->second & other) {
    found->second &= ~bit;
    VLOG(1) << "Update lumo socket info " << operation << " fd=" << fd
            << " status=" << found->second;
    return;
  }
  ready_list_.erase(found);
  VLOG(1) << "Update lumo socket info " << operation << " fd=" << fd << " status=0 deleted";
}

// Waiting.

void EpollInstance::StartWait() {
  std::lock_guard lock(wait_mutex_);
  armed_ = true;
}

void EpollInstance::WakeUpAll() {
  std::lock_guard lock(wait_mutex_);
  if (!armed_) return;
  armed_ = false;
  // Sleepers test this count rather than armed_: another StartWait may arm the instance again
  // before a woken thread gets the mutex, and the changed count still lets that thread go.
  ++wake_ups_;
  wake_up_.notify_all();
}

int EpollInstance::Wait(int timeout_ms) {
  std::unique_lock lock(wait_mutex_);
  // Taken under the mutex, so only later wake-ups count. An earlier one has already cleared
  // armed_, and the wait then does not sleep at all.
  const uint64_t wake_ups = wake_ups_;
  const auto woken = [&] { return wake_ups_ != wake_ups; };
  if (timeout_ms == kNoTimeout) {
    if (armed_) wake_up_.wait(lock, woken);
    return 1;
  }
  // A timeout of 0, or a negative one other than kNoTimeout, returns 0 without sleeping.
  if (timeout_ms > 0 && armed_ &&
      !wake_up_.wait_for(lock, std::chrono::milliseconds(timeout_ms), woken)) {
    armed_ = false;
  }
  return 0;
}
