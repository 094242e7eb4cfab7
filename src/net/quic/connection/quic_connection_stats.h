#pragma once

#include <cstdint>

#include "net/quic/quic_bandwidth.h"
#include "net/quic/quic_time.h"

namespace net {

// The counters of one connection. Owned by the connection, which lends it to its loss recovery and
// congestion control; protocol thread only. Others take a copy.
struct QuicConnectionStats {
  uint64_t bytes_sent = 0;  // Retransmissions included.
  uint64_t packets_sent = 0;
  uint64_t stream_bytes_sent = 0;  // Not counted.
  uint64_t packets_discarded = 0;  // Serialized, then dropped before the write.

  uint64_t bytes_received = 0;
  uint64_t packets_received = 0;  // Every datagram, whether it could be processed or not.
  uint64_t packets_processed = 0;
  uint64_t stream_bytes_received = 0;

  uint64_t bytes_retransmitted = 0;
  uint64_t packets_retransmitted = 0;
  uint64_t bytes_spuriously_retransmitted = 0;
  uint64_t packets_spuriously_retransmitted = 0;
  uint64_t packets_lost = 0;
  uint64_t slowstart_packets_sent = 0;
  uint64_t slowstart_packets_lost = 0;

  uint64_t packets_revived = 0;
  uint64_t packets_dropped = 0;  // Of another connection, or refused by the header checks.
  uint64_t undecryptable_packets_received = 0;

  // What the retransmission alarm fired for.
  uint64_t crypto_retransmit_count = 0;
  uint64_t loss_timeout_count = 0;
  uint64_t tlp_count = 0;
  uint64_t rto_count = 0;

  // Refreshed by QuicConnection::GetStats().
  int64_t min_rtt_us = 0;
  int64_t srtt_us = 0;
  uint64_t max_packet_size = 0;
  uint64_t max_received_packet_size = 0;
  QuicBandwidth estimated_bandwidth = QuicBandwidth::Zero();

  uint64_t packets_reordered = 0;
  uint64_t max_packet_number_reordering = 0;
  int64_t max_time_reordering_us = 0;
  uint32_t tcp_loss_events = 0;

  // Starts again each time the overall deadline passes.
  QuicTime connection_creation_time = QuicTime::Zero();
};

}  // namespace net
