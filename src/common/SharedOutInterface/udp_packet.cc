#include "common/SharedOutInterface/udp_packet.h"

#include <chrono>
#include <sstream>

#include "base/logging.h"
#include "common/util/parameters.h"

namespace {

uint64_t WallClockNanoseconds() {
  using std::chrono::microseconds, std::chrono::nanoseconds, std::chrono::system_clock;
  return nanoseconds(floor<microseconds>(system_clock::now().time_since_epoch())).count();
}

}  // namespace

void udpPacket::AddHop(const char* name) {
  if (DumpPacketHop.get() == 0) return;
  if (!hop_trace_) hop_trace_ = std::make_unique<std::vector<HOP_INFOR>>();
  hop_trace_->push_back({name, WallClockNanoseconds()});
}

void udpPacket::DumpHop(int layer, uint64_t id) const {
  if (DumpPacketHop.get() == 0 || !hop_trace_) return;
  std::ostringstream hops;
  uint64_t previous_time = 0;
  for (const HOP_INFOR& hop : *hop_trace_) {
    hops << " \t:" << hop.name << " " << hop.time - previous_time << " ";
    previous_time = hop.time;
  }
  LOG(INFO) << "Hop L" << layer << " Id: " << id << " len:" << length << hops.str();
}

void udpPacket::Reset() {
  data = nullptr;
  length = 0;
  total_length = 0;
  sequence = 0;
  progress = 0;
  hop_trace_.reset();
}
