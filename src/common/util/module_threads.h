#pragma once

namespace base {
class MessageLoop;
}

// The long-lived components that work on a message-loop thread of their own.
enum TESK_MODULE_TYPE : int {
  MODULE_EPOLL = 0,  // Has no module thread.
  MODULE_REAL = 1,
  MODULE_IO = 2,
  MODULE_RELAY_CTRL = 3,  // Shares the thread of MODULE_IO.
  MODULE_KRYD_ENDPOINT = 4,
  MODULE_KRYD_PROV = 5,
  MODULE_KRYD_POLICY_HANDLER = 6,
  MODULE_KRYD_POLICY_SYNCHOR_SEND = 7,
  MODULE_KRYD_POLICY_SYNCHOR_RECV = 8,
  MODULE_KRYS_ENDPOINT = 9,
  MODULE_KRYS_PROV = 10,
  MODULE_KRYS_STATUS_REPORTER = 11,
  MODULE_MAX = 12,
};

// Starts the module threads. Call it at start-up, before other threads ask for a loop.
void tesk_module_thread_init();
void tesk_module_thread_stop();

// The module's loop; null while its thread does not run. MODULE_EPOLL and MODULE_MAX are fatal.
base::MessageLoop* tesk_main_loop_get(TESK_MODULE_TYPE module);
bool tesk_main_loop_is_current(TESK_MODULE_TYPE module);

namespace kry {

// Starts a message-loop thread that lives until the process ends.
base::MessageLoop* create_message_loop(const char* name);

}  // namespace kry
