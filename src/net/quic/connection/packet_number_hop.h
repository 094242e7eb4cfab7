#pragma once

#include <cstddef>
#include <cstdint>

#include "net/quic/quic_protocol.h"

namespace net {

// A sender that starts again continues its numbering in the next block of this size: a hop.
inline constexpr QuicPacketNumber kPacketNumberHopSize = 200'000;
// How many numbers at the start of a block announce the hop.
inline constexpr QuicPacketNumber kPacketNumbersMarkingHop = 30;

constexpr bool IsPacketNumberHop(QuicPacketNumber packet_number,
                                 QuicPacketNumber last_packet_number) {
  const QuicPacketNumber position = packet_number % kPacketNumberHopSize;
  return position >= 1 && position <= kPacketNumbersMarkingHop &&
         packet_number > last_packet_number;
}

// How far the announced next hop stays ahead of the packet numbers in use.
inline constexpr QuicPacketNumber kPacketNumberHopLead = 100'000;

// `hop`, moved on by as many whole blocks as it takes to keep its lead over `packet_number`.
constexpr QuicPacketNumber HopAheadOf(QuicPacketNumber packet_number, QuicPacketNumber hop) {
  const QuicPacketNumber least = packet_number + kPacketNumberHopLead;
  if (hop >= least) return hop;
  return hop +
         (least - hop + kPacketNumberHopSize - 1) / kPacketNumberHopSize * kPacketNumberHopSize;
}

// How many bytes the packet number takes, and how many lie between it and the flags byte.
size_t get_packet_number_length(uint8_t public_flags);
size_t get_packet_number_offset(uint8_t public_flags);

// The packet number as it stands in a datagram's header, unauthenticated and not extended to 64
// bits. 0, which is never a hop, when the header is incomplete.
QuicPacketNumber get_packet_number_from_header(const char* data, size_t length);

}  // namespace net
