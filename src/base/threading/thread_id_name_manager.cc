/*
 * Finds a thread's name in two steps, from id to pthread handle and from handle to text, with one
 * lock over both maps. A thread has to be registered before SetName(), or its name is stored as
 * the main thread's.
 */
#include "base/threading/thread_id_name_manager.h"

#include "base/memory/singleton.h"

namespace base {

ThreadIdNameManager* ThreadIdNameManager::GetInstance() {
  return Singleton<ThreadIdNameManager, LeakySingletonTraits<ThreadIdNameManager>>::get();
}

const char* ThreadIdNameManager::GetDefaultInternedString() { return ""; }

void ThreadIdNameManager::RegisterThread(pthread_t handle, PlatformThreadId id) {
  const AutoLock lock(lock_);
  id_to_handle_[id] = handle;
  handle_to_name_[handle] = GetDefaultInternedString();
}

void ThreadIdNameManager::RemoveName(pthread_t handle, PlatformThreadId id) {
  const AutoLock lock(lock_);
  handle_to_name_.erase(handle);
  // The kernel may have given the id to another thread by now.
  const auto entry = id_to_handle_.find(id);
  if (entry != id_to_handle_.end() && entry->second == handle) id_to_handle_.erase(entry);
}

void ThreadIdNameManager::SetName(PlatformThreadId id, const std::string& name) {
  const AutoLock lock(lock_);
  // Nothing is erased from the set and its nodes do not move, so the pointer outlives the lock and
  // the thread. Equal names share one text.
  const char* interned =
      name.empty() ? GetDefaultInternedString() : interned_names_.insert(name).first->c_str();
  if (const auto entry = id_to_handle_.find(id); entry != id_to_handle_.end()) {
    handle_to_name_[entry->second] = interned;
  } else {
    // There is one such entry: a second unregistered id replaces the first, whose name is then no
    // longer found.
    main_process_name_ = interned;
    main_process_id_ = id;
  }
}

const char* ThreadIdNameManager::GetName(PlatformThreadId id) {
  const AutoLock lock(lock_);
  if (id == main_process_id_) return main_process_name_;
  const auto handle = id_to_handle_.find(id);
  if (handle == id_to_handle_.end()) return GetDefaultInternedString();
  const auto name = handle_to_name_.find(handle->second);
  return name == handle_to_name_.end() ? GetDefaultInternedString() : name->second;
}

}  // namespace base
