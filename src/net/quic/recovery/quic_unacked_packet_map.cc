/*
 * Keeps the records of sent packets in a queue where a record's index is its packet number less
 * least_unacked_, so lookup is plain arithmetic and records leave only at the front. Sending
 * appends a record; a retransmission also moves the old packet's frames into the new record and
 * normally links the two through a shared list of packet numbers. Other methods clear what makes a
 * record useful: its place in flight, its frames or its list. Clearing leaves the record in the
 * queue until RemoveObsoletePackets finds it useless at the front.
 */
#include "net/quic/recovery/quic_unacked_packet_map.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "net/quic/recovery/ack_notifier_manager.h"

namespace net {

void QuicUnackedPacketMap::AddSentPacket(SerializedPacket* packet, uint64_t old_packet_number,
                                         TransmissionType transmission_type, QuicTime sent_time,
                                         uint64_t bytes_sent, bool set_in_flight) {
  const uint64_t packet_number = packet->packet_number;
  LOG_IF(ERROR, largest_sent_packet_ >= packet_number) << packet_number;
  // Skipped numbers get records too, or the index arithmetic would break: with an empty queue and
  // least_unacked_ at 1, sending 3 first adds fillers for 1 and 2. Nothing in a filler makes it
  // useful, so it goes once it reaches the front.
  while (end_packet_number() < packet_number) {
    TransmissionInfo never_sent;
    never_sent.is_unackable = true;
    unacked_packets_.push_back(std::move(never_sent));
  }

  TransmissionInfo info;
  info.retransmittable_frames = std::move(packet->retransmittable_frames);
  info.packet_number_length = packet->packet_number_length;
  info.sent_time = sent_time;
  info.bytes_sent = bytes_sent;
  info.transmission_type = transmission_type;
  info.in_flight = set_in_flight;
  info.is_fec_packet = packet->is_fec_packet;
  if (info.HasHandshakeFrames()) ++pending_crypto_packet_count_;
  // Runs before largest_sent_packet_ changes and before the append: it checks the old number
  // against the previous largest, and it may pop records, which would invalidate a pointer to a
  // record already queued.
  if (old_packet_number != 0) TransferRetransmissionInfo(old_packet_number, packet_number, &info);

  largest_sent_packet_ = packet_number;
  if (set_in_flight) {
    bytes_in_flight_ += bytes_sent;
    ++packets_in_flight_;
  }
  unacked_packets_.push_back(std::move(info));
}

void QuicUnackedPacketMap::TransferRetransmissionInfo(uint64_t old_packet_number,
                                                      uint64_t new_packet_number,
                                                      TransmissionInfo* new_info) {
  // The second test refuses fillers: with 5 the largest sent and 8 being added, 6 and 7 have
  // records but were never sent. On refusal the new packet keeps its own frames.
  if (!Contains(old_packet_number) || old_packet_number > largest_sent_packet_) {
    LOG(ERROR) << "Old TransmissionInfo no longer exists for:" << old_packet_number
               << " least_unacked:" << least_unacked_ << " largest_sent:" << largest_sent_packet_;
    return;
  }
  TransmissionInfo& old_info = RecordOf(old_packet_number);
  LOG_IF(ERROR, !old_info.retransmittable_frames)
      << "Attempt to retransmit packet with no retransmittable frames: " << old_packet_number;
  // The handshake count falls only for the frames discarded here. Those moved in next were counted
  // when their packet was added, and that count now stands for the new record.
  DropFrames(new_info);
  new_info->retransmittable_frames = std::move(old_info.retransmittable_frames);
  UnlinkOldTransmissions(old_info);

  // After a change of version or keys the peer cannot have read the old packet.
  if (new_info->transmission_type == ALL_INITIAL_RETRANSMISSION ||
      new_info->transmission_type == ALL_UNACKED_RETRANSMISSION) {
    RemoveAckability(&old_info);
  } else {
    if (!old_info.all_transmissions) {
      old_info.all_transmissions = std::make_shared<TransmissionList>(1, old_packet_number);
    }
    old_info.all_transmissions->push_back(new_packet_number);
    new_info->all_transmissions = old_info.all_transmissions;
  }
  RemoveObsoletePackets();
}

// Keeps one transmission below the largest observed packet, so that data which is lost again and
// again does not hold the front of the queue.
void QuicUnackedPacketMap::UnlinkOldTransmissions(const TransmissionInfo& info) {
  while (TransmissionList* list = info.all_transmissions.get()) {
    // With the list {2, 5, 9} and 7 observed, 2 is unlinked because 5 is below 7; then 9 ends the
    // loop.
    if (list->size() < 2 || (*list)[1] >= largest_observed_) return;
    TransmissionInfo& oldest = RecordOf(list->front());
    if (oldest.in_flight) return;
    list->erase(list->begin());
    oldest.all_transmissions.reset();
  }
}

void QuicUnackedPacketMap::RemoveAckability(TransmissionInfo* info) {
  CHECK(info->retransmittable_frames == nullptr);
  info->is_unackable = true;
  // Holding the list here keeps it alive while the loop resets the records' pointers to it;
  // otherwise the last reset would free the vector being walked.
  const auto list = std::move(info->all_transmissions);
  if (!list) return;
  for (uint64_t transmission : *list) {
    TransmissionInfo& linked = RecordOf(transmission);
    linked.all_transmissions.reset();
    linked.is_unackable = true;
  }
}

// An older transmission's number works as well: with the list {4, 7}, a call for 4 also drops the
// frames that 7 holds. No record is popped, so a caller may be looping over the numbers.
void QuicUnackedPacketMap::RemoveRetransmittability(uint64_t packet_number) {
  TransmissionInfo& info = RecordOf(packet_number);
  DropFrames(&info);
  const auto list = std::move(info.all_transmissions);
  if (!list) return;
  for (uint64_t transmission : *list) {
    TransmissionInfo& linked = RecordOf(transmission);
    DropFrames(&linked);
    linked.all_transmissions.reset();
  }
}

void QuicUnackedPacketMap::DropFrames(TransmissionInfo* info) {
  // Must precede the reset, which destroys the frames that are asked. Their handshake mark
  // outlives the removal of single frames, so the count also balances after a stream is cancelled.
  if (info->HasHandshakeFrames()) --pending_crypto_packet_count_;
  info->retransmittable_frames.reset();
}

void QuicUnackedPacketMap::NackPacket(uint64_t packet_number, uint64_t min_nacks) {
  TransmissionInfo& info = RecordOf(packet_number);
  info.nack_count = std::max(info.nack_count, min_nacks);
}

void QuicUnackedPacketMap::RemoveFromInFlight(uint64_t packet_number) {
  TransmissionInfo& info = RecordOf(packet_number);
  // A repeated call must not subtract the same bytes twice.
  if (!info.in_flight) return;
  LOG_IF(ERROR, bytes_in_flight_ < info.bytes_sent)
      << "bytes_in_flight:" << bytes_in_flight_ << " is less than bytes_sent:" << info.bytes_sent;
  bytes_in_flight_ -= info.bytes_sent;
  --packets_in_flight_;
  info.in_flight = false;
}

void QuicUnackedPacketMap::CancelRetransmissionsForStream(QuicStreamId stream_id) {
  for (uint64_t number = least_unacked_; number < end_packet_number(); ++number) {
    RetransmittableFrames* frames = RecordOf(number).retransmittable_frames.get();
    if (!frames) continue;
    frames->RemoveFramesForStream(stream_id);
    // Even an empty frames object would make the record count as standing for data, so it is
    // dropped along with the links.
    if (frames->frames().empty()) RemoveRetransmittability(number);
  }
}

bool QuicUnackedPacketMap::HasRetransmissionsFromStream(QuicStreamId stream_id) const {
  return std::ranges::any_of(unacked_packets_, [stream_id](const TransmissionInfo& info) {
    return info.retransmittable_frames &&
           info.retransmittable_frames->HasFramesForStream(stream_id);
  });
}

bool QuicUnackedPacketMap::HasUnackedRetransmittableFrames() const {
  for (size_t i = unacked_packets_.size(); i-- > 0;) {
    const TransmissionInfo& info = unacked_packets_[i];
    if (info.in_flight && info.retransmittable_frames) return true;
  }
  return false;
}

// Needs a packet in flight; without one it logs an error and returns zero time.
QuicTime QuicUnackedPacketMap::GetLastPacketSentTime() const {
  for (size_t i = unacked_packets_.size(); i-- > 0;) {
    const TransmissionInfo& info = unacked_packets_[i];
    if (!info.in_flight) continue;
    LOG_IF(ERROR, !info.sent_time.IsInitialized())
        << "Sent time can never be zero for a packet in flight.";
    return info.sent_time;
  }
  LOG(ERROR) << "GetLastPacketSentTime requires in flight packets.";
  return QuicTime::Zero();
}

size_t QuicUnackedPacketMap::GetNumUnackedPacketsDebugOnly() const {
  size_t count = 0;
  for (uint64_t number = least_unacked_; number < end_packet_number(); ++number) {
    if (IsUnacked(number)) ++count;
  }
  return count;
}

bool QuicUnackedPacketMap::IsUnacked(uint64_t packet_number) const {
  return Contains(packet_number) && !IsUseless(packet_number, GetTransmissionInfo(packet_number));
}

bool QuicUnackedPacketMap::IsUseless(uint64_t packet_number, const TransmissionInfo& info) const {
  // Only a packet above the largest observed can still give an RTT sample: with 7 observed, 8 can
  // and 7 cannot.
  const bool can_measure_rtt = !info.is_unackable && packet_number > largest_observed_;
  const bool stands_for_data = info.retransmittable_frames || info.all_transmissions;
  return !can_measure_rtt && !info.in_flight && !stands_for_data;
}

// Stops at the first useful record. A useless one behind it stays, since taking it from the middle
// would shift the index of those after it.
void QuicUnackedPacketMap::RemoveObsoletePackets() {
  while (HasUnackedPackets() && IsUseless(least_unacked_, unacked_packets_.front())) PopFront();
}

void QuicUnackedPacketMap::ClearAllPreviousRetransmissions() {
  while (HasUnackedPackets() && least_unacked_ < largest_observed_) {
    const TransmissionInfo& info = unacked_packets_.front();
    // A record that passes this test is kept at most by its list, as its number is already below
    // the largest observed.
    if (info.in_flight || info.retransmittable_frames) return;
    UnlinkFrontRecord();
    PopFront();
  }
}

void QuicUnackedPacketMap::UnlinkFrontRecord() {
  const auto list = std::move(unacked_packets_.front().all_transmissions);
  if (!list) return;
  if (list->size() < 2) {
    LOG(ERROR) << "all_transmissions must be nullptr or have multiple elements.  size:"
               << list->size();
    return;
  }
  LOG_IF(ERROR, list->front() != least_unacked_)
      << "The first element of all transmissions should be least unacked:" << least_unacked_
      << " but is:" << list->front();
  list->erase(list->begin());
  // A list of one means the same as no list, so the survivor's link is cleared: {3, 8} without 3
  // leaves 8 as if sent once.
  if (list->size() == 1) RecordOf(list->front()).all_transmissions.reset();
}

// Pops one by one so that the notifier hears of each number and least_unacked_ advances. PopFront
// leaves the counters alone, hence the resets.
void QuicUnackedPacketMap::ClearAllUnackedPackets() {
  while (HasUnackedPackets()) PopFront();
  bytes_in_flight_ = 0;
  packets_in_flight_ = 0;
  pending_crypto_packet_count_ = 0;
}

void QuicUnackedPacketMap::reset_least_unacked(uint64_t packet_number) {
  ClearAllUnackedPackets();
  least_unacked_ = packet_number;
  // Leaves `packet_number` itself above the largest observed, so that it can give an RTT sample.
  largest_observed_ = packet_number - 1;
}

void QuicUnackedPacketMap::PopFront() {
  unacked_packets_.pop_front();
  // The increment takes effect before the call is entered, so the notifier gets the removed number
  // while the map already agrees with its queue.
  ack_notifier_manager_->OnPacketRemoved(least_unacked_++);
}

size_t QuicUnackedPacketMap::IndexOf(uint64_t packet_number) const {
  // Without the check, a number below least_unacked_ would wrap to a huge index.
  CHECK(Contains(packet_number)) << packet_number;
  return packet_number - least_unacked_;
}

}  // namespace net
