#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace net {

class EpollAlarmCallbackInterface;
class EpollServer;
class ReadPipeCallback;

struct EpollEvent {
  uint32_t in_events = 0;
  // Bits set here come back in the next dispatch, without a new event.
  uint32_t out_ready_mask = 0;
};

// Receives the events of a descriptor. OnEvent runs on the server's thread, the others on the
// thread that caused them; the server holds no lock during any of them.
class EpollCallbackInterface {
 public:
  virtual void OnRegistration(EpollServer* /*server*/, int /*fd*/, uint32_t /*event_mask*/) {}
  virtual void OnModification(int /*fd*/, uint32_t /*event_mask*/) {}
  virtual void OnEvent(int fd, EpollEvent* event) = 0;
  // `replaced` says that a new registration of the descriptor displaced this one.
  virtual void OnUnregistration(int /*fd*/, bool /*replaced*/) {}
  virtual void OnShutdown(EpollServer* /*server*/, int /*fd*/) {}
  virtual ~EpollCallbackInterface() = default;
};

// Sets a flag, which must be clear, for its own lifetime.
class TrueFalseGuard {
 public:
  explicit TrueFalseGuard(bool* guarded_bool);
  TrueFalseGuard(const TrueFalseGuard&) = delete;
  TrueFalseGuard& operator=(const TrueFalseGuard&) = delete;
  ~TrueFalseGuard() { *guarded_bool_ = false; }

 private:
  bool* const guarded_bool_;
};

// One epoll instance with its callbacks, a ready list and alarms. Owned by the receive loop.
//
// One thread waits and dispatches, and the alarms belong to it. Any thread may register, modify and
// unregister descriptors and call Wake. An event whose dispatch has begun can still arrive after
// another thread has unregistered its descriptor.
class EpollServer {
 public:
  using AlarmMap = std::multimap<int64_t, EpollAlarmCallbackInterface*>;
  using AlarmToken = AlarmMap::iterator;

  EpollServer();
  EpollServer(const EpollServer&) = delete;
  EpollServer& operator=(const EpollServer&) = delete;
  virtual ~EpollServer();

  // Makes the descriptor non-blocking. Errors and hang-ups are reported whatever the mask.
  virtual void RegisterFD(int fd, EpollCallbackInterface* cb, uint32_t event_mask);
  virtual void RegisterFDForWrite(int fd, EpollCallbackInterface* cb);
  virtual void RegisterFDForReadWrite(int fd, EpollCallbackInterface* cb);
  virtual void RegisterFDForRead(int fd, EpollCallbackInterface* cb);
  virtual void UnregisterFD(int fd);

  virtual void ModifyCallback(int fd, uint32_t event_mask);
  virtual void StopRead(int fd);
  virtual void StartRead(int fd);
  virtual void StopWrite(int fd);
  virtual void StartWrite(int fd);

  // Waits once, then runs the callbacks of the ready descriptors and the due alarms.
  virtual void WaitForEventsAndExecuteCallbacks();

  // For registrants that keep their own readiness.
  virtual void SetFDReady(int fd, uint32_t events_to_fake);
  virtual void SetFDNotReady(int fd);
  virtual bool IsFDReady(int fd) const;
  void VerifyReadyList() const;

  // Times are those of NowInUsec.
  virtual void RegisterAlarm(int64_t time_in_us, EpollAlarmCallbackInterface* ac);
  virtual void UnregisterAlarm(const AlarmToken& token);
  bool ContainsAlarm(EpollAlarmCallbackInterface* alarm) const;

  // Without the server's own wake pipe.
  virtual int NumFDsRegistered() const;

  // Ends the current or the next wait.
  virtual void Wake();

  // The longest wait; negative for no limit.
  void set_timeout_in_us(int64_t timeout_in_us) { timeout_in_us_ = timeout_in_us; }

  virtual int64_t NowInUsec() const;
  // During a dispatch, the time at which its wait ended.
  virtual int64_t ApproximateNowInUsec() const;

  void LogStateOnCrash() const;
  static std::string EventMaskToString(uint32_t event_mask);

 protected:
  virtual int GetFlags(int fd);
  int SetFlags(int fd, int flags);
  virtual void SetNonblocking(int fd);
  virtual int epoll_wait_impl(int epoll_fd, epoll_event* events, int max_events, int timeout_in_ms);

  // These three run under the server's lock.
  virtual void DelFD(int fd) const;
  virtual void AddFD(int fd, uint32_t event_mask) const;
  virtual void ModFD(int fd, uint32_t event_mask) const;

  virtual void ModifyFD(int fd, uint32_t events_to_remove, uint32_t events_to_add);
  virtual void WaitForEventsAndCallHandleEvents(int64_t timeout_in_us, epoll_event* events,
                                                int max_events);
  virtual void CallAndReregisterAlarmEvents();
  void HandleEvent(int fd, uint32_t event_mask);
  void CallReadyListCallbacks();

 private:
  static constexpr int kMaxEventsPerWait = 256;

  // One registration, and its place on a ready list.
  struct CBAndEventMask {
    // Null once the descriptor was unregistered during its own event.
    EpollCallbackInterface* callback = nullptr;
    CBAndEventMask* next = nullptr;
    CBAndEventMask** back_link = nullptr;  // What points at this entry; null off the lists.
    int fd = -1;
    uint32_t event_mask = 0;
    uint32_t events_asserted = 0;
    uint32_t events_to_fake = 0;
    bool in_use = false;  // Its OnEvent is running.
  };

  // These three need the lock. The first finds only entries that have a callback.
  CBAndEventMask* FindRegistered(int fd);
  void AddToReadyList(CBAndEventMask* entry);
  void RemoveFromReadyList(CBAndEventMask* entry);

  void Control(int operation, const char* noun, int fd, uint32_t events) const;
  int64_t TimeoutUntilFirstAlarm() const;
  int WaitInMilliseconds(int64_t timeout_in_us) const;

  const int epoll_fd_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<ReadPipeCallback> wake_callback_;

  mutable std::mutex lock_;  // Guards the next four.
  std::unordered_map<int, CBAndEventMask> registrations_;
  CBAndEventMask* ready_list_ = nullptr;
  CBAndEventMask* tmp_list_ = nullptr;  // What the running dispatch has yet to call.
  int ready_list_size_ = 0;             // Of both lists.

  AlarmMap alarm_map_;
  std::unordered_set<EpollAlarmCallbackInterface*> all_alarms_;
  // Alarms that the running dispatch has registered again for a time that is already past.
  std::unordered_set<EpollAlarmCallbackInterface*> alarms_to_skip_;
  int64_t timeout_in_us_ = 0;
  int64_t recorded_now_in_us_ = 0;
  std::array<epoll_event, kMaxEventsPerWait> events_{};
  bool in_wait_ = false;
};

// An alarm of an EpollServer; the server's thread only.
class EpollAlarmCallbackInterface {
 public:
  // Returns the next time to run, or 0 or less for none.
  virtual int64_t OnAlarm() = 0;
  virtual void OnRegistration(const EpollServer::AlarmToken& token, EpollServer* server) = 0;
  virtual void OnUnregistration() = 0;
  virtual void OnShutdown(EpollServer* server) = 0;
  virtual ~EpollAlarmCallbackInterface() = default;
};

// A base for alarms that unregister themselves when they end. An override of OnAlarm calls this
// class's first.
class EpollAlarm : public EpollAlarmCallbackInterface {
 public:
  ~EpollAlarm() override;

  int64_t OnAlarm() override;
  void OnRegistration(const EpollServer::AlarmToken& token, EpollServer* server) override;
  void OnUnregistration() override;
  void OnShutdown(EpollServer* server) override;

  bool registered() const { return registered_; }

 private:
  EpollServer::AlarmToken token_;
  EpollServer* server_ = nullptr;
  bool registered_ = false;
};

}  // namespace net
