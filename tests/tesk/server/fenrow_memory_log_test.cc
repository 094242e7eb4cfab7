/*
 * Starts a gateway with system:mem_log_on at 1, turns it to 0 in the parameter file while the
 * gateway runs, and waits for exactly one dump in the log folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

namespace fs = std::filesystem;

using MemoryLogDump = GatewayTest;

// Counts the dump files in the log folder.
size_t Dumps(const std::string& folder) {
  size_t dumps = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    dumps += entry.path().filename().string().ends_with("_mem_log.txt");
  }
  return dumps;
}

TEST_F(MemoryLogDump, GoesIntoTheLogFolderWhenTheParameterFileSwitchesItOff) {
  ASSERT_TRUE(StartGateway({.parameters = {{"system:mem_log_on", "1"}}}));
  const std::string folder = gateway_.directory().File("logs");
  // With no dump before the change, the one found below must come from it.
  EXPECT_EQ(Dumps(folder), 0u);

  WriteFile(gateway_.directory().File("config/logConfig.cfg"), "param.system:mem_log_on=0\n");
  EXPECT_TRUE(Await([&] { return Dumps(folder) == 1; }));
}

}  // namespace
}  // namespace test
