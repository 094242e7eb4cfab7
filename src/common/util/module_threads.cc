#include "common/util/module_threads.h"

#include <list>
#include <mutex>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/threading/thread.h"
#include "common/util/tesk_module_manage.h"

void tesk_module_thread_init() { base::tesk_module_manage::GetInstance()->init(); }

void tesk_module_thread_stop() { base::tesk_module_manage::GetInstance()->stopAllThread(); }

base::MessageLoop* tesk_main_loop_get(TESK_MODULE_TYPE module) {
  CHECK(module != MODULE_EPOLL);
  CHECK(module != MODULE_MAX);
  return base::tesk_module_manage::GetInstance()->get(module);
}

bool tesk_main_loop_is_current(TESK_MODULE_TYPE module) {
  return base::MessageLoop::current() == tesk_main_loop_get(module);
}

namespace kry {

base::MessageLoop* create_message_loop(const char* name) {
  static constinit std::mutex mutex;
  static constinit base::LeakyLazyInstance<std::list<base::Thread>> threads;

  std::unique_lock lock(mutex);
  base::Thread& thread = threads.Get().emplace_back(name);
  lock.unlock();

  thread.Start();
  base::MessageLoop* loop = thread.message_loop();
  CHECK(loop && "create new thread failed.");
  return loop;
}

}  // namespace kry
