#include "common/util/module_threads.h"

#include <gtest/gtest.h>

#include <set>

#include "base/at_exit.h"
#include "base/message_loop/message_loop.h"
#include "support/run_on_loop.h"

namespace {

TEST(ModuleThreads, TenThreadsServeElevenModules) {
  const base::AtExitManager exit_manager;
  EXPECT_EQ(tesk_main_loop_get(MODULE_REAL), nullptr);
  tesk_module_thread_init();

  const char* const kThreadOfModule[] = {nullptr,
                                         "real_thread",
                                         "io_thread",
                                         "io_thread",
                                         "kryd_endpoint_thread",
                                         "kryd_prov_thread",
                                         "kryd_policy_handler_thread",
                                         "kryd_policy_synchor_send_thread",
                                         "kryd_policy_synchor_recv_thread",
                                         "krys_endpoint_thread",
                                         "krys_prov_thread",
                                         "krys_status_reporter_thread"};
  std::set<base::MessageLoop*> loops;
  for (int number = MODULE_REAL; number < MODULE_MAX; ++number) {
    const auto module = static_cast<TESK_MODULE_TYPE>(number);
    EXPECT_FALSE(tesk_main_loop_is_current(module));
    test::RunOn(tesk_main_loop_get(module), [&] {
      EXPECT_TRUE(tesk_main_loop_is_current(module));
      EXPECT_EQ(base::MessageLoop::current()->thread_name(), kThreadOfModule[module]);
      loops.insert(base::MessageLoop::current());
    });
  }
  EXPECT_EQ(loops.size(), 10u);

  tesk_module_thread_stop();
  EXPECT_EQ(tesk_main_loop_get(MODULE_RELAY_CTRL), nullptr);
  EXPECT_NE(tesk_main_loop_get(MODULE_KRYS_STATUS_REPORTER), nullptr);
}

TEST(ModuleThreadsDeathTest, SomeValuesNameNoThread) {
  EXPECT_DEATH(tesk_main_loop_get(MODULE_EPOLL), "Check failed: module != MODULE_EPOLL. ");
  EXPECT_DEATH(tesk_main_loop_get(MODULE_MAX), "Check failed: module != MODULE_MAX. ");
  EXPECT_EQ(tesk_main_loop_get(static_cast<TESK_MODULE_TYPE>(-1)), nullptr);
  EXPECT_EQ(tesk_main_loop_get(static_cast<TESK_MODULE_TYPE>(13)), nullptr);
}

}  // namespace
