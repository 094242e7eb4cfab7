#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/held_cost.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/datagram/udp_connection_info.h"

struct ReceiveTotal;

// What the application sockets may hold for one connection, against the receive total of their
// pool, from the connection's first byte: its window offers no more than the total can still hold
// of its smallest frames, and each stream that the peer opens is charged, as it opens, with what it
// may leave held besides the bytes that its window admits. Once the total has no room for that
// charge, a connection may still hold one round of such streams past it; a stream beyond is
// refused with a reset. The charge stays with whoever keeps what the stream leaves (the stream,
// then the socket or the datagram socket's record) and comes back as the last of them ends.
class ConnectionReceiveBound {
 public:
  // A stream: itself and its entry in the session's map, the record that a datagram socket keeps
  // for it with the longest text of a remote, and its last datagram, of one byte.
  static constexpr uint64_t kStreamCharge =
      held_cost::OfAllocation(sizeof(net::TeskQuicDataStream)) +
      held_cost::OfAllocation(3 * sizeof(void*) + sizeof(uint64_t)) +
      UdpConnectionInfo::RecordCharge(sizeof("255.255.255.255:65535") - 1) +
      UdpConnectionInfo::LastDatagramCharge(1);
  // The smallest stream that a peer can open for a socket: its connect record and one datagram of
  // one byte.
  static constexpr uint64_t kSmallestStream =
      L2ControlStreamSocket::kRecordSize + net::UDP_PACKET_HEADSIZE + 1;
  // Past the total, what the default first window of 16 KiB admits of the smallest streams, however
  // large the first window that the peer asked for.
  static constexpr uint64_t kRoundPastTotal = 16 * 1024 / kSmallestStream * kStreamCharge;
  // Past the total, what the datagrams that the closes of a connection's streams leave unread may
  // hold: what the default first window of 16 KiB admits of one-byte datagrams, offered before and
  // after a close, however large the first window that the peer asked for.
  static constexpr uint64_t kLastDrainsPastTotal =
      2 * 16 * 1024 / (net::UDP_PACKET_HEADSIZE + 1) * UdpConnectionInfo::LastDatagramCharge(1);

  // Charges the connection whose stream was given `open_charge` as it opened with `bytes` more that
  // the stream's close leaves held, on the stream's loop; false, and nothing charged, once the
  // total has no room for them and the connection already holds kLastDrainsPastTotal of them.
  static bool TakeLastDrain(const std::shared_ptr<const void>& open_charge, uint64_t bytes);
  // On any thread, as they are read or dropped.
  static void GiveBackLastDrain(const std::shared_ptr<const void>& open_charge, uint64_t bytes);

  // On the session's loop, before its first frame.
  static void Install(net::TeskQuicSession& session, std::shared_ptr<ReceiveTotal> total);
};
