/*
 * Links packet numbers to the notifiers that wait for them. Serializing a packet files its
 * notifiers and raises their counts, and an ack or a removal takes the list out and settles one
 * count per entry. A retransmission moves the list to the new number and leaves the counts of
 * unacked packets unchanged.
 */
#include "net/quic/recovery/ack_notifier_manager.h"

#include <utility>

#include "base/logging.h"
#include "net/quic/recovery/quic_ack_notifier.h"

namespace net {

AckNotifierManager::~AckNotifierManager() {
  while (!ack_notifier_map_.empty()) OnPacketRemoved(ack_notifier_map_.begin()->first);
}

void AckNotifierManager::OnSerializedPacket(const SerializedPacket& packet) {
  for (const auto& notifier : packet.notifiers) {
    if (!notifier) {
      LOG(ERROR) << "AckNotifier should not be nullptr.";
      continue;
    }
    notifier->OnSerializedPacket();
    ack_notifier_map_[packet.packet_number].push_back(notifier);
  }
}

void AckNotifierManager::OnPacketAcked(uint64_t packet_number,
                                       QuicTime::Delta delta_largest_observed) {
  // The returned list lives until the loop ends, which keeps each notifier alive while its
  // delegate runs.
  for (const auto& notifier : TakeNotifiers(packet_number)) notifier->OnAck(delta_largest_observed);
}

void AckNotifierManager::OnPacketRetransmitted(uint64_t old_packet_number,
                                               uint64_t new_packet_number, int bytes) {
  NotifierList notifiers = TakeNotifiers(old_packet_number);
  // Without this return, the assignment below would leave an empty entry for a packet that has no
  // notifier.
  if (notifiers.empty()) return;
  for (const auto& notifier : notifiers) notifier->OnPacketRetransmitted(bytes);
  ack_notifier_map_[new_packet_number] = std::move(notifiers);
}

void AckNotifierManager::OnPacketRemoved(uint64_t packet_number) {
  for (const auto& ack_notifier : TakeNotifiers(packet_number)) {
    CHECK(ack_notifier);
    ack_notifier->OnPacketAbandoned();
  }
}

AckNotifierManager::NotifierList AckNotifierManager::TakeNotifiers(uint64_t packet_number) {
  if (ack_notifier_map_.empty()) return {};
  auto entry = ack_notifier_map_.extract(packet_number);
  return entry ? std::move(entry.mapped()) : NotifierList();
}

}  // namespace net
