#pragma once

#include <map>
#include <set>
#include <string>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

template <typename T>
struct DefaultSingletonTraits;

// The names of all threads, by id. One for the process, never destroyed; any thread. The texts it
// hands out stay valid for good.
class ThreadIdNameManager {
 public:
  static ThreadIdNameManager* GetInstance();

  // The empty name of a thread that was never named.
  static const char* GetDefaultInternedString();

  void RegisterThread(pthread_t handle, PlatformThreadId id);
  void RemoveName(pthread_t handle, PlatformThreadId id);

  // An id that is not registered is taken to be the main thread's.
  void SetName(PlatformThreadId id, const std::string& name);
  const char* GetName(PlatformThreadId id);

 private:
  friend struct DefaultSingletonTraits<ThreadIdNameManager>;

  ThreadIdNameManager() = default;

  Lock lock_;
  std::set<std::string> interned_names_;
  std::map<PlatformThreadId, pthread_t> id_to_handle_;
  std::map<pthread_t, const char*> handle_to_name_;
  const char* main_process_name_ = GetDefaultInternedString();
  PlatformThreadId main_process_id_ = kInvalidThreadId;
};

}  // namespace base
