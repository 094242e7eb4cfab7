#pragma once

#include <cstdint>
#include <deque>
#include <thread>

#include "rig.h"
#include "support/device/test_device.h"
#include "workload.h"

namespace bench {

// Hosts that connect and then only ping, on a thread of their own. Owned by the main thread.
class IdleHosts {
 public:
  // Returns when all are connected.
  IdleHosts(const Rig& rig, uint32_t first_host, int count);

  Seconds time_to_connect() const { return time_to_connect_; }
  // Closes every connection. It is a Failure if the gateway has dropped one.
  void Leave();

 private:
  void ConnectAll();

  test::DeviceLoop loop_;
  test::DeviceSocket socket_{loop_, test::DeviceSocket::Sending::kBatched};
  std::deque<test::TestDevice> devices_;
  Seconds time_to_connect_{};
  std::jthread thread_;  // While it runs, it alone uses the members above.
};

}  // namespace bench
