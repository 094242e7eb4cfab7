#include "base/threading/platform_thread.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <tuple>

#include "base/logging.h"
#include "base/threading/thread_id_name_manager.h"
#include "base/tracking/thread_data.h"

namespace base {
namespace {

struct StartRecord {
  PlatformThread::Delegate* delegate;
  bool joinable;
  ThreadPriority priority;
};

void* ThreadFunc(void* start_record) {
  const StartRecord start = *std::unique_ptr<StartRecord>(static_cast<StartRecord*>(start_record));
  if (start.priority != ThreadPriority::kNormal) {
    PlatformThread::SetCurrentThreadPriority(start.priority);
  }
  ThreadIdNameManager* names = ThreadIdNameManager::GetInstance();
  names->RegisterThread(pthread_self(), PlatformThread::CurrentId());
  start.delegate->ThreadMain();
  names->RemoveName(pthread_self(), PlatformThread::CurrentId());
  return nullptr;
}

// Null on failure.
PlatformThreadHandle CreateThread(size_t stack_size, const StartRecord& start) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (!start.joinable) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);

  auto record = std::make_unique<StartRecord>(start);
  pthread_t handle{};
  const int error = pthread_create(&handle, &attributes, &ThreadFunc, record.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    PLOG(ERROR) << "pthread_create";
    return {};
  }
  std::ignore = record.release();  // The new thread frees it.
  return PlatformThreadHandle(handle);
}

}  // namespace

void PlatformThread::SetName(const std::string& name) {
  ThreadIdNameManager::GetInstance()->SetName(CurrentId(), name);
  tracked_objects::ThreadData::InitializeThreadContext(name);
  // The main thread's name is the process's name, by which scripts find it.
  if (CurrentId() == getpid()) return;
  if (prctl(PR_SET_NAME, name.c_str()) < 0 && errno != EPERM) PLOG(ERROR) << "prctl(PR_SET_NAME)";
}

const char* PlatformThread::GetName() {
  return ThreadIdNameManager::GetInstance()->GetName(CurrentId());
}

bool PlatformThread::CreateWithPriority(size_t stack_size, Delegate* delegate,
                                        PlatformThreadHandle* handle, ThreadPriority priority) {
  const PlatformThreadHandle created = CreateThread(stack_size, {delegate, true, priority});
  *handle = created;
  return !created.is_null();
}

bool PlatformThread::CreateNonJoinable(size_t stack_size, Delegate* delegate) {
  return !CreateThread(stack_size, {delegate, false, ThreadPriority::kNormal}).is_null();
}

void PlatformThread::Join(PlatformThreadHandle thread_handle) {
  CHECK_EQ(0, pthread_join(thread_handle.platform_handle(), nullptr));
}

}  // namespace base
