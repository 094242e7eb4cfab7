// What a device that opens a datagram socket for each exchange leaves on the socket it talks to:
// receive users, the per-descriptor cap and resident memory. A measurement, not a test, so CTest
// does not run it: build/release/bin/fenrow_datagram_churn. FENROW_CHURN_EXCHANGES sets how many
// exchanges it makes (66,000).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/appSocket/datagram/datagram_test.h"

namespace test {
namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

using DatagramChurn = DatagramTest;

// A device that opens a datagram socket for each exchange, as an honest one may.
TEST_F(DatagramChurn, Figures) {
  const char* const wanted = std::getenv("FENROW_CHURN_EXCHANGES");
  const int exchanges = wanted ? std::atoi(wanted) : 66'000;
  const auto print = [&](const char* when) {
    std::printf("%-28s receive users %6u, cap %6u bytes, resident %7.1f MiB\n", when,
                pool().fd_count(), pool().max_recv_buffer_per_fd(), ResidentKiB() / 1024.0);
  };
  print("before");
  uint32_t stream_id = kFirstDeviceStream;
  for (int exchange = 0; exchange < exchanges; ++exchange, stream_id += 2) {
    const auto port = static_cast<uint16_t>(1 + exchange % 65'535);
    Announce(stream_id, port, Framed("ask"));
    ASSERT_EQ(ReceiveFrom(socket_).bytes, "ask") << exchange;
    link_.device().CloseStream(stream_id);
  }
  // The last closes are still on their way.
  (void)WaitUntil([&] { return pool().fd_count() == 0; }, std::chrono::seconds(5));
  print(("after " + std::to_string(exchanges)).c_str());
  const int fresh = Bound(device_);
  SetTimeout(socket_, SO_RCVTIMEO, std::chrono::seconds(2));
  ASSERT_EQ(SendTo(fresh, Pattern(2'000), server_address_), 2'000);
  std::printf("a 2,000-byte datagram after them %s\n",
              ReceiveFrom(socket_).bytes == Pattern(2'000) ? "arrives" : "DOES NOT ARRIVE");
}

}  // namespace
}  // namespace test
