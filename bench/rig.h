#pragma once

#include "support/child_process.h"
#include "support/gateway/gateway_process.h"
#include "workload.h"

namespace bench {

// A gateway in its default configuration and a relay, each in its own process. They end with the
// object, or with the thread that made it.
class Rig {
 public:
  explicit Rig(const Suite& suite);

  const Suite& suite() const { return suite_; }
  uint16_t port() const { return gateway_.port(); }
  pid_t pid() { return gateway_.process().pid(); }

  // Of all the gateway's threads, in the kernel too.
  Seconds CpuTime() const { return ReadCpuClock(cpu_clock_); }
  double ResidentKiB() const { return gateway_.ResidentBytes() / 1024.0; }
  // Returns when the gateway has worked off its queues, as told by its use of the CPU.
  void AwaitQuiet();

 private:
  const Suite suite_;
  const uint16_t relay_port_ = test::FreePort();
  test::ChildProcess relay_;
  test::GatewayProcess gateway_;
  clockid_t cpu_clock_ = {};
};

}  // namespace bench
