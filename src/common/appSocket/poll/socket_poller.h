#pragma once

#include <atomic>
#include <cstdint>
#include <list>

namespace base {
class MessageLoop;
}
namespace kry {
class Mutex;
}

class SockePollerSyncObject;

// A socket's readiness, and the select calls that wait on it. Owned by the socket and guarded by
// its `socket_lock_`, which the caller of an _nts method holds. Any thread.
class SocketPoller {
 public:
  // The status word. A shadow bit shows the state before the update that is running.
  static constexpr uint32_t kReadable = 0x1;
  static constexpr uint32_t kWritable = 0x2;
  static constexpr uint32_t kReadShadow = 0x40;
  static constexpr uint32_t kWriteShadow = 0x80;
  // What a waiting call is interested in.
  static constexpr uint32_t kWatchRead = 0x8;
  static constexpr uint32_t kWatchWrite = 0x10;
  static constexpr uint32_t kWatchEdgeRead = 0x100;
  static constexpr uint32_t kWatchEdgeWrite = 0x200;

  static constexpr bool NeedWatchReadEvent(uint32_t word) { return word & kWatchRead; }
  static constexpr bool NeedWatchWriteEvent(uint32_t word) { return word & kWatchWrite; }
  static constexpr bool NeedWatchEdgeReadEvent(uint32_t word) { return word & kWatchEdgeRead; }
  static constexpr bool NeedWatchEdgeWriteEvent(uint32_t word) { return word & kWatchEdgeWrite; }
  static constexpr bool IsSocketCanRead(uint32_t word) { return word & kReadable; }
  static constexpr bool IsSocketCanWrite(uint32_t word) { return word & kWritable; }
  static constexpr void AddWatchReadEvent(uint32_t& word) { word |= kWatchRead; }
  static constexpr void AddWatchWriteEvent(uint32_t& word) { word |= kWatchWrite; }

  explicit SocketPoller(kry::Mutex& lock) : lock_(lock) {}
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // These take no lock.
  uint32_t GetReadWritestatus() const { return status_; }
  bool IsSocketCanRead() const { return IsSocketCanRead(status_); }
  bool IsSocketCanWrite() const { return IsSocketCanWrite(status_); }
  bool IsEdgeModeCanRead() const { return (status_ & (kReadable | kReadShadow)) == kReadable; }
  bool IsEdgeModeCanWrite() const { return (status_ & (kWritable | kWriteShadow)) == kWritable; }
  bool JudgeNeedWakeUp(uint32_t mask) const;

  // Events other than readable and writable change nothing.
  void UpdateReadWriteStatus(int event, int flag);
  void UpdateReadStatus_nts(int flag);
  void UpdateWriteStatus_nts(int flag);

  // -1 when the call is registered already, 1 when it was woken at once, else 0.
  int AddSyncPoller(SockePollerSyncObject* waiter, uint32_t mask);
  // 1 when it was registered.
  int RemoveSyncPoller(SockePollerSyncObject* waiter);
  // Wakes the first call of that loop; 1 when there was one.
  int CancelPoller(base::MessageLoop* loop);
  void WakeUpAllPendingWaitingThread();

 private:
  struct sync_waiting_object {
    uint32_t mask;
    SockePollerSyncObject* waiter;  // Its call unregisters it before it goes.
  };

  void Update_nts(uint32_t bit, uint32_t shadow, bool set);
  void WakeUpPendingSyncObject_nts();

  kry::Mutex& lock_;
  std::atomic<uint32_t> status_ = 0;
  std::list<sync_waiting_object> waiting_list_;
};
