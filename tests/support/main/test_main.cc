#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"

// Sets the process up as the gateway's main does. Like that one it ends through exit, so singletons
// are not destroyed under threads that still use them; a test that wants its own destroyed makes
// another base::AtExitManager. Test programs accept --v and --vmodule.
int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  // OpenSSL would otherwise free its tables at exit, under protocol threads that still use them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  std::exit(RUN_ALL_TESTS());
}
