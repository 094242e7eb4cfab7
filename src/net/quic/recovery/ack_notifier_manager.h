#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

class QuicAckNotifier;

// Files ack notifiers under the packets that carry their data; a notifier dies with its last entry.
// Owned by the sent packet manager; the connection's protocol thread only.
class AckNotifierManager {
 public:
  AckNotifierManager() = default;
  AckNotifierManager(const AckNotifierManager&) = delete;
  AckNotifierManager& operator=(const AckNotifierManager&) = delete;
  virtual ~AckNotifierManager();

  void OnSerializedPacket(const SerializedPacket& packet);
  void OnPacketAcked(uint64_t packet_number, QuicTime::Delta delta_largest_observed);
  void OnPacketRetransmitted(uint64_t old_packet_number, uint64_t new_packet_number, int bytes);
  void OnPacketRemoved(uint64_t packet_number);

 private:
  using NotifierList = std::vector<std::shared_ptr<QuicAckNotifier>>;

  // Taken out before any delegate runs, since a delegate may send and so change the map.
  NotifierList TakeNotifiers(uint64_t packet_number);

  // Most packets have no notifier, and so no entry.
  std::unordered_map<uint64_t, NotifierList> ack_notifier_map_;
};

}  // namespace net
