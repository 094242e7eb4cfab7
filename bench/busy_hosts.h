#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rig.h"
#include "workload.h"

namespace bench {

// Hosts that send packets to one another through the gateway and the relay. Every packet is checked
// on arrival: one that is missing, changed or out of turn is a Failure. They run, on threads of
// their own, only during a call.
class BusyHosts {
 public:
  struct Load {
    int window;  // Packets that a host may have under way.
    // Between two packets of a host. Zero: the next leaves as soon as the window allows.
    Microseconds interval = {};
  };

  struct Result {
    uint64_t packets = 0;
    Seconds duration{};
    std::vector<Microseconds> round_trips;  // Only under a load with an interval.
  };

  // Returns when all are connected and can be reached. `packet_size` is that of every packet, with
  // its header.
  BusyHosts(const Rig& rig, uint32_t first_host, int count, size_t packet_size = kPacketSize);
  ~BusyHosts();

  // Sends for `duration`, then waits for what is under way.
  Result Run(const Load& load, Seconds duration);

 private:
  class Ring;
  std::vector<std::unique_ptr<Ring>> rings_;
};

}  // namespace bench
