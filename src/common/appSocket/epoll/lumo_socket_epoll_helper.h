#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/appSocket/poll/socket_poller.h"
#include "common/appSocket/socket/socket_evt_observer_interface.h"
#include "common/util/log_item.h"
#include "include/orvel/mutex.h"

class LumoBaseSocket;
class LumoSocketAgent;
class LumoSocketManager;

// Epoll for lumo descriptors, without the kernel's. An instance observes the sockets that it
// watches, and their events fill its ready list. Owned by the socket agent, which lives for good;
// any thread. Lock order: a socket's `socket_lock_`, a record's lock, the helper's lock, and last
// and alone an instance's wait mutex.
class LumoSocketEpollHelper {
 public:
  // A ready word.
  static constexpr uint32_t kReadyIn = 0x1;
  static constexpr uint32_t kReadyOut = 0x2;
  static constexpr uint32_t kReadyError = 0x4;
  static constexpr uint32_t kReadyEdge = 0x400;  // Leaves the list once it has been reported.
  // A record's watch word, besides the interest bits of SocketPoller.
  static constexpr uint32_t kEdgeMode = 0x400;

  class OrvelSocketEpollInfor;

  // One watched descriptor of one instance. Shared by the instance's watch map and whoever is
  // handling an event or a change for it; the words are guarded by `record_lock_`.
  class OrvelEpollInfor {
   public:
    OrvelEpollInfor(OrvelSocketEpollInfor* owner, int fd) : owner_(owner), fd_(fd) {}
    OrvelEpollInfor(const OrvelEpollInfor&) = delete;
    OrvelEpollInfor& operator=(const OrvelEpollInfor&) = delete;

    int fd() const { return fd_; }
    OrvelSocketEpollInfor& owner() const { return *owner_; }

    // The rest is for the caller that holds `record_lock_`.

    void SetLevelMode() { epoll_evt_watch_status_ &= ~kEdgeMode; }
    void SetEdgeMode() { epoll_evt_watch_status_ |= kEdgeMode; }
    bool IsLevelMode() const { return !(epoll_evt_watch_status_ & kEdgeMode); }
    void WatchEventIn() { epoll_evt_watch_status_ |= SocketPoller::kWatchRead; }
    void AddWatchEdgeEventIn() { epoll_evt_watch_status_ |= SocketPoller::kWatchEdgeRead; }
    void WatchEventOut() { epoll_evt_watch_status_ |= SocketPoller::kWatchWrite; }
    void AddWatchEdgeEventOut() { epoll_evt_watch_status_ |= SocketPoller::kWatchEdgeWrite; }
    void ClearWatchEventIn() { epoll_evt_watch_status_ &= ~SocketPoller::kWatchRead; }
    void ClearWatchEdgeEventIn() { epoll_evt_watch_status_ &= ~SocketPoller::kWatchEdgeRead; }
    void ClearWatchEventOut() { epoll_evt_watch_status_ &= ~SocketPoller::kWatchWrite; }
    void ClearWatchEdgeEventOut() { epoll_evt_watch_status_ &= ~SocketPoller::kWatchEdgeWrite; }
    bool NeedWatchReadEvt() const {
      return SocketPoller::NeedWatchReadEvent(epoll_evt_watch_status_);
    }
    bool NeedWatchWriteEvt() const {
      return SocketPoller::NeedWatchWriteEvent(epoll_evt_watch_status_);
    }
    bool NeedWatchEdgeReadEvt() const {
      return SocketPoller::NeedWatchEdgeReadEvent(epoll_evt_watch_status_);
    }
    bool NeedWatchEdgeWriteEvt() const {
      return SocketPoller::NeedWatchEdgeWriteEvent(epoll_evt_watch_status_);
    }
    bool SocketCanRead() const { return epoll_socket_status_ & SocketPoller::kReadable; }
    bool SocketCanWrite() const { return epoll_socket_status_ & SocketPoller::kWritable; }
    bool SocketCanEdgeRead() const {
      return (epoll_socket_status_ & (SocketPoller::kReadable | SocketPoller::kReadShadow)) ==
             SocketPoller::kReadable;
    }
    bool SocketCanEdgeWrite() const {
      return (epoll_socket_status_ & (SocketPoller::kWritable | SocketPoller::kWriteShadow)) ==
             SocketPoller::kWritable;
    }

    void UpdateReadStatus_nts(int flag);
    void UpdateWriteStatus_nts(int flag);
    void DumpStatus(const char* description) const;

    kry::Mutex record_lock_;
    uint32_t epoll_evt_watch_status_ = 0;
    uint32_t epoll_socket_status_ = 0;
    // Deleted, by the application or by its socket's close: events and changes that come late
    // must leave the ready list alone, since the descriptor may be watched anew.
    bool removed_ = false;

   private:
    void Update_nts(int type, uint32_t bit, uint32_t shadow, int flag);

    OrvelSocketEpollInfor* const owner_;
    const int fd_;
  };

  // One epoll instance. Shared by the helper's instance map and the calls that are using it;
  // sockets hold it weakly. Its maps are guarded by the helper's lock.
  class OrvelSocketEpollInfor final : public SocketEvtObserverInterface {
   public:
    OrvelSocketEpollInfor(LumoSocketEpollHelper* helper, int epfd);
    ~OrvelSocketEpollInfor();
    OrvelSocketEpollInfor(const OrvelSocketEpollInfor&) = delete;
    OrvelSocketEpollInfor& operator=(const OrvelSocketEpollInfor&) = delete;

    int epfd() const { return epfd_; }

    // SocketEvtObserverInterface:
    void NotifyEvt(LumoBaseSocket* socket, int event, int flag) override;

    void ProcessSocketEvt(int fd, int event, int flag);
    void ProcessSocketCloseEvt(int fd);
    // The event of a socket, or of the look at its state after an add or a modify.
    void HandleRecordEvt(OrvelEpollInfor& record, int event, int flag);

    // The ready list. These take the helper's lock.
    void AddReadEvtInPoller(bool level, int fd);
    void AddWriteEvtInPoller(bool level, int fd);
    void AddErrorEvtInPoller(int fd);
    void RemoveReadEvtInPoller(int fd);
    void RemoveWriteEvtInPoller(int fd);
    // Type 1 is readable, 2 writable. The caller holds the record's lock.
    void AddPollerEvt(int type, OrvelEpollInfor& record);
    void RemovePollerEvt(int type, OrvelEpollInfor& record);

    // A wait sleeps only after StartWait, and any wake-up since then ends it or skips it.
    void StartWait();
    // 1 after an unlimited wait, else 0.
    int Wait(int timeout_ms);
    void WakeUpAll();

   private:
    friend class LumoSocketEpollHelper;

    void UpdateReadyEntry(const char* operation, int fd, uint32_t set, uint32_t clear);
    void RemoveReadyBit(const char* operation, int fd, uint32_t bit, uint32_t other);
    // Marks the record deleted and takes it out of the watch map.
    void DropRecord(const std::shared_ptr<OrvelEpollInfor>& record);

    LumoSocketEpollHelper* const helper_;
    std::atomic<LumoSocketManager*> socket_manager_ = nullptr;  // Set by the first add.
    const int epfd_;
    std::map<int, std::shared_ptr<OrvelEpollInfor>> watch_map_;
    std::map<int, uint32_t> ready_list_;

    std::mutex wait_mutex_;
    std::condition_variable wake_up_;
    bool armed_ = false;     // Under wait_mutex_.
    uint64_t wake_ups_ = 0;  // Under wait_mutex_; tells a sleeper that it was woken.
  };

  explicit LumoSocketEpollHelper(LumoSocketAgent* agent) : agent_(agent) {}
  LumoSocketEpollHelper(const LumoSocketEpollHelper&) = delete;
  LumoSocketEpollHelper& operator=(const LumoSocketEpollHelper&) = delete;

  // -1 when no descriptor is free. The size is not used.
  int EpollCreate(int size);
  // Leaves the descriptor to the agent's close. -1 for a descriptor without an instance, as for
  // all of these.
  int EpollClose(int epfd);
  // 0, or -1 with EEXIST for a second add and EBADF for a descriptor without a bound lumo socket;
  // errno is left alone for the other failures. The event's data is not kept: a result carries the
  // descriptor, and a modify looks for the socket in the fd member of the data.
  int EpollCtl(int epfd, int operation, int fd, epoll_event* event);
  int EpollStartWait(int epfd);
  // Sleeps, when armed, while nothing is ready; then hands out the lowest ready descriptors.
  // `count` is not written.
  int EpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms, int* count);
  // Releases the waits of the instance.
  int EpollWaitCancel(int epfd);

  bool EpollWatchReadSettingQuery(int epfd, int fd);
  bool EpollWatchWriteSettingQuery(int epfd, int fd);
  bool EpollWatchEdgeReadSettingQuery(int epfd, int fd);
  bool EpollWatchEdgeWriteSettingQuery(int epfd, int fd);

 private:
  using Instance = std::shared_ptr<OrvelSocketEpollInfor>;
  using Record = std::shared_ptr<OrvelEpollInfor>;

  Instance GetEpollInfor(int epfd);
  Record GetEpollInfor(const Instance& instance, int fd);
  void RemoveEpollInfor(int epfd, const Instance& instance);
  // Null when the descriptor is watched already.
  Record AddFdInEpfdMap(int fd, const Instance& instance, LumoSocketManager* manager);
  void AddEpollInforOnSocket(const Instance& instance, LumoBaseSocket& socket);
  void RemoveAllSocketNotify(const Instance& instance, int fd);
  void SyncSocketEpollEvent(LumoBaseSocket& socket, OrvelEpollInfor& record);
  std::shared_ptr<LumoBaseSocket> FindSocket(const OrvelSocketEpollInfor& instance, int fd) const;
  bool WatchSettingQuery(int epfd, int fd, uint32_t bit);

  // -1 with EEXIST or EBADF.
  int ProcessAddOpt(const Instance& instance, int fd, const epoll_event& event);
  static void ProcessAddUpdateWatchStatus(OrvelEpollInfor& record, uint32_t events);
  int ProcessModOpt(const Instance& instance, const Record& record, const epoll_event& event);
  static bool ProcessModUpdateWatchStatus(OrvelSocketEpollInfor& instance, OrvelEpollInfor& record,
                                          uint32_t events);
  int ProcessDelOpt(const Instance& instance, const Record& record);
  int ConvertResultToEpollEvent(epoll_event* events, int max_events,
                                OrvelSocketEpollInfor& instance);

  LumoSocketAgent* const agent_;
  LogItem log_{LogItem::kVerbose, "socket", "epollhelper", LogItem::kOff};
  // Guards the instance map, and every instance's watch map and ready list.
  kry::Mutex lock_{"epoll_helper", kry::Mutex::kDefaultKind};
  std::map<int, Instance> instances_;
};
