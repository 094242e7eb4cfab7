/*
 * Checks how the random service drives its source and how it reports the outcome. A scripted
 * source takes its answers from a global Script and records in the same object what the service
 * asked of it; each case loads a fresh script before its one call. The last test uses the
 * process-wide instance with real random data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/qrngservice/app_server_qrng_service.h"

namespace kry::random {
namespace {

struct Script {
  bool opens = true;
  int32_t address_result = 0;
  int64_t delivers = 0;

  std::string address = {};
  uint64_t asked = 0;
  int releases = 0;
} g_script;

constexpr RandomSource kScriptedSource = {
    []() -> void* { return g_script.opens ? &g_script : nullptr; },
    [](void*, const char* adapter, const char* address, int32_t protocol) {
      g_script.address = std::string(adapter) + " " + address + " " + std::to_string(protocol);
      return g_script.address_result;
    },
    [](void*, char* buffer, uint64_t size) {
      g_script.asked = size;
      // Fills the whole buffer even when fewer bytes are reported, so a service that passed on a
      // short read would be caught by the output.
      std::memset(buffer, 'r', size);
      return g_script.delivers;
    },
    [](void*) { ++g_script.releases; },
};

TEST(QrngService, ReportsWhatTheSourceDidAndReleasesEveryHandle) {
  // Requests for 16 and for 0 bytes still ask the source for 1024. A read of 1500 where 2000 were
  // asked for gives 1500 as the result, and a call with a nonzero result leaves the output as it
  // was.
  const struct {
    const char* name;
    Script script;
    uint32_t length;
    int32_t result;
    uint64_t asked;
  } kCases[] = {
      {"small read", {.delivers = 1024}, 16, 0, 1024},
      {"large read", {.delivers = 2000}, 2000, 0, 2000},
      {"short read", {.delivers = 1500}, 2000, 1500, 2000},
      {"nothing delivered", {.delivers = 0}, 16, -1, 1024},
      {"nothing wanted", {.delivers = 0}, 0, 0, 1024},
      {"read error", {.delivers = -3}, 0, -3, 1024},
      {"bad address", {.address_result = 7}, 16, 7, 0},
      {"no source", {.opens = false}, 16, -1, 0},
  };
  AppServerQRNGService service(kScriptedSource);
  service.InitService(true, "eth0", "10.0.0.1", 65535);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    std::string out = "untouched";
    EXPECT_EQ(service.GetRandom(c.length, out), c.result);
    EXPECT_EQ(out, c.result == 0 ? std::string(c.length, 'r') : "untouched");
    EXPECT_EQ(g_script.asked, c.asked);
    EXPECT_EQ(g_script.releases, c.script.opens ? 1 : 0);
    EXPECT_EQ(g_script.address, c.script.opens ? "eth0 10.0.0.1 65535" : "");
  }
}

TEST(QrngService, TheProcessInstanceFillsALargeRequestFromTheKernel) {
  std::string first, second;
  ASSERT_EQ(AppServerQRNGService::GetInstance()->GetRandom(100'000, first), 0);
  ASSERT_EQ(AppServerQRNGService::GetInstance()->GetRandom(100'000, second), 0);
  ASSERT_EQ(first.size(), 100'000u);
  // Compares the last 32 bytes, which would be equal if the filling stopped short and left both
  // tails blank.
  EXPECT_NE(first.substr(99'968), second.substr(99'968));
}

}  // namespace
}  // namespace kry::random
