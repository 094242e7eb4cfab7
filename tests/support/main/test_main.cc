#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "support/paths.h"

// Sets the process up as the gateway's main does. Like that one it ends without destroying
// anything: protocol threads run until the process is gone, and they use singletons, log categories
// and parameters to the last. A test that wants its own singletons destroyed makes another
// base::AtExitManager. Test programs accept --v and --vmodule.
int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  // OpenSSL would otherwise free its tables at exit, under protocol threads that still use them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  test::MakeScratchRoot();
  const int result = RUN_ALL_TESTS();
  test::RemoveScratchRoot();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // Ending with _Exit skips the check that exit would run.
#endif
  std::fflush(nullptr);
  std::_Exit(result);
}
