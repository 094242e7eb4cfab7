#pragma once

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/memory/ref_counted.h"
#include "base/message_loop/task_runner.h"
#include "base/observer_list.h"

namespace kry {

class LumoZookeeperStateObserver {
 public:
  // `state` is one of the C client's ZOO_*_STATE values.
  virtual void OnZookeeperStateChange(int state) = 0;

 protected:
  ~LumoZookeeperStateObserver() = default;
};

class LumoZookeeperDataObserver {
 public:
  virtual void OnZookeeperDataChange(const std::string& data, const std::string& path) = 0;

 protected:
  ~LumoZookeeperDataObserver() = default;
};

// One ZooKeeper session. The process ends with status 255 when the session cannot be set up, is
// refused, expires, or stays unconnected for ten seconds.
//
// Shared by its creator and its sources, and usable from any thread. Observers are called on the C
// client's thread with the callback lock held, so one that has been removed is never called again.
// They may call back in, but must not close or destroy the client.
class LumoZookeeperClient {
 public:
  LumoZookeeperClient();
  LumoZookeeperClient(const LumoZookeeperClient&) = delete;
  LumoZookeeperClient& operator=(const LumoZookeeperClient&) = delete;
  ~LumoZookeeperClient();

  // `hosts` is "host:port,...", the time-out is in milliseconds and `auth` is "user:password". The
  // module threads must be running.
  void CreateZookeeperClient(const std::string& hosts, int receive_timeout,
                             const std::string& auth);
  void CloseZookeeperClient(const std::string& reason);

  void AddObserver(LumoZookeeperStateObserver* observer);
  void RemoveObserver(LumoZookeeperStateObserver* observer);

  // Fetches the node for `observer`; with `watch`, again at each change until it is removed.
  void SendGetDataRequestToZookeeper(const std::string& path, LumoZookeeperDataObserver* observer,
                                     bool watch);
  void RemoveDataChangeObserver(const std::string& path, LumoZookeeperDataObserver* observer);

  // No observer is called on another thread while the result lives.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> HoldCallbacks() {
    return std::unique_lock(callback_lock_);
  }

 private:
  struct DataCompletionContext;
  class StateCheckTimer;
  using DataObservers = std::list<LumoZookeeperDataObserver*>;

  static void WatchCallback(zhandle_t* handle, int type, int state, const char* path, void* client);
  static void OnGetDataCompletion(int result, const char* data, int length, const Stat* stat,
                                  const void* context);
  static void OnExistsCompletion(int result, const Stat* stat, const void* context);
  static void ACLCallback(int result, const void* client);

  // The caller of these holds the callback lock.
  void AddCredential();
  void OnSessionEvent(int state);
  void RecordClientId();
  [[noreturn]] void OnSessionLost(const char* close_reason, const char* message);
  void NotifyObservers(int state);
  void OnNodeChanged(const std::string& path);
  void WatchForCreation(const std::string& path, LumoZookeeperDataObserver* observer);
  bool IsDataObserver(const std::string& path, LumoZookeeperDataObserver* observer) const;
  void StartStateCheckTimer(int seconds);

  void StateCheckTimerExpired();

  std::atomic<int> zk_state_ = 0;

  // Constant while a session is open.
  std::string hosts_;
  int receive_timeout_ = 0;
  std::string auth_;

  // Guards everything below.
  std::recursive_mutex callback_lock_;
  clientid_t client_id_{};
  zhandle_t* handle_ = nullptr;
  bool credential_added_ = false;
  scoped_refptr<base::SingleThreadTaskRunner> timer_runner_;
  // Started and destroyed by tasks on `timer_runner_`.
  std::unique_ptr<StateCheckTimer> state_check_timer_;
  base::ObserverList<LumoZookeeperStateObserver> state_observers_;
  std::unordered_map<std::string, DataObservers> data_observers_;
};

}  // namespace kry
