/*
 * Defines a plain struct for each kind of QUIC frame and two ways to handle a frame whose kind is
 * known only at run time. QuicFrame is a tagged pointer to a struct that lives elsewhere, while
 * OwnedQuicFrame stores the struct itself. CopyFrame turns the first into the second, so that a
 * queued frame can outlive its source, and AsFrame gives a referring view of a stored one. Stream
 * data is a string_view in both forms, so the buffer behind it must outlive them.
 */
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/quic/packet_number_queue.h"
#include "net/quic/quic_error_codes.h"
#include "net/quic/quic_time.h"
#include "net/quic/quic_types.h"

namespace net {

// The values up to PING_FRAME are also the type bytes on the wire.
enum QuicFrameType : uint32_t {
  PADDING_FRAME = 0,
  RST_STREAM_FRAME = 1,
  CONNECTION_CLOSE_FRAME = 2,
  GOAWAY_FRAME = 3,
  WINDOW_UPDATE_FRAME = 4,
  BLOCKED_FRAME = 5,
  STOP_WAITING_FRAME = 6,
  PING_FRAME = 7,
  STREAM_FRAME = 8,
  ACK_FRAME = 9,
  MTU_DISCOVERY_FRAME = 10,
  NUM_FRAME_TYPES = 11,
};

// These have no fields, but each is a distinct type, which lets the QuicFrame constructors and the
// variant tell them apart.
struct QuicPaddingFrame {};
struct QuicPingFrame {};
struct QuicMtuDiscoveryFrame {};  // A PING on the wire.

// A copy is taken for a received frame and loses `carry_datagram`; a move keeps it.
struct QuicStreamFrame {
  QuicStreamFrame() = default;
  QuicStreamFrame(QuicStreamId stream_id, bool fin, QuicStreamOffset offset, std::string_view data,
                  bool carry_datagram = false)
      : stream_id(stream_id),
        fin(fin),
        offset(offset),
        data(data),
        carry_datagram(carry_datagram) {}
  // Leaves out the last constructor argument, so `carry_datagram` takes its default of false.
  QuicStreamFrame(const QuicStreamFrame& other)
      : QuicStreamFrame(other.stream_id, other.fin, other.offset, other.data) {}
  // The temporary is an rvalue, so this picks the move assignment below and does not call itself.
  // The flag ends up false even when a frame is assigned to itself.
  QuicStreamFrame& operator=(const QuicStreamFrame& other) {
    return *this = QuicStreamFrame(other);
  }
  // The declared copy operations suppress the implicit moves. Without these defaults an rvalue
  // would be copied and lose the flag.
  QuicStreamFrame(QuicStreamFrame&&) = default;
  QuicStreamFrame& operator=(QuicStreamFrame&&) = default;

  // A copy that keeps `carry_datagram`.
  QuicStreamFrame Duplicate() const { return {stream_id, fin, offset, data, carry_datagram}; }

  QuicStreamId stream_id = 0;
  bool fin = false;
  QuicStreamOffset offset = 0;
  // Borrowed, and still borrowed after a copy, a move or Duplicate().
  std::string_view data;
  bool carry_datagram = false;  // The data is an application datagram. Never on the wire.
};

using PacketNumberSet = std::set<QuicPacketNumber>;
using PacketTimeList = std::vector<std::pair<QuicPacketNumber, QuicTime>>;

struct QuicAckFrame {
  QuicPacketEntropyHash entropy_hash = 0;
  QuicPacketNumber largest_observed = 0;
  // Starts as infinite, so an unset delay differs from a measured delay of zero.
  QuicTime::Delta delta_time_largest_observed = QuicTime::Delta::Infinite();
  PacketNumberQueue missing_packets;
  bool is_truncated = false;
  PacketNumberSet revived_packets;
  PacketTimeList received_packets;  // In order of arrival.
};

// A number above `largest_observed` is not covered by the ack yet; one at or below it is awaited
// only if listed as missing. With `largest_observed` 10 and 7 missing, 7 and 11 are awaited but 9
// is not.
inline bool IsAwaitingPacket(const QuicAckFrame& ack, QuicPacketNumber packet_number) {
  return packet_number > ack.largest_observed || ack.missing_packets.Contains(packet_number);
}

struct QuicStopWaitingFrame {
  QuicPacketEntropyHash entropy_hash = 0;
  QuicPacketNumber least_unacked = 0;
};

struct QuicRstStreamFrame {
  QuicRstStreamFrame() = default;
  QuicRstStreamFrame(QuicStreamId stream_id, QuicRstStreamErrorCode error_code,
                     QuicStreamOffset byte_offset)
      : stream_id(stream_id), error_code(error_code), byte_offset(byte_offset) {}

  QuicStreamId stream_id = 0;
  QuicRstStreamErrorCode error_code = QUIC_STREAM_NO_ERROR;
  // The constructor with arguments leaves this empty.
  std::string error_details;
  QuicStreamOffset byte_offset = 0;
};

struct QuicConnectionCloseFrame {
  QuicErrorCode error_code = QUIC_NO_ERROR;
  std::string error_details;
};

struct QuicGoAwayFrame {
  QuicErrorCode error_code = QUIC_NO_ERROR;
  QuicStreamId last_good_stream_id = 0;
  std::string reason_phrase;
};

struct QuicWindowUpdateFrame {
  // A frame whose stream is not set applies to the whole connection.
  QuicStreamId stream_id = kConnectionLevelId;
  QuicStreamOffset byte_offset = 0;
};

struct QuicBlockedFrame {
  QuicStreamId stream_id = kConnectionLevelId;
};

// Refers to a frame of any type, and never owns it.
struct QuicFrame {
  // Gives a null pointer and a type that matches no frame, so test `type` before reading the
  // union.
  QuicFrame() = default;
  // Each of the pointer constructors sets the tag that belongs to the union member it fills.
  // Copying a QuicFrame copies just the pointer, so the struct must outlive all copies.
  explicit QuicFrame(const QuicPaddingFrame* f) : type(PADDING_FRAME), padding_frame(f) {}
  explicit QuicFrame(const QuicRstStreamFrame* f) : type(RST_STREAM_FRAME), rst_stream_frame(f) {}
  explicit QuicFrame(const QuicConnectionCloseFrame* f)
      : type(CONNECTION_CLOSE_FRAME), connection_close_frame(f) {}
  explicit QuicFrame(const QuicGoAwayFrame* f) : type(GOAWAY_FRAME), goaway_frame(f) {}
  explicit QuicFrame(const QuicWindowUpdateFrame* f)
      : type(WINDOW_UPDATE_FRAME), window_update_frame(f) {}
  explicit QuicFrame(const QuicBlockedFrame* f) : type(BLOCKED_FRAME), blocked_frame(f) {}
  explicit QuicFrame(const QuicStopWaitingFrame* f)
      : type(STOP_WAITING_FRAME), stop_waiting_frame(f) {}
  explicit QuicFrame(const QuicPingFrame* f) : type(PING_FRAME), ping_frame(f) {}
  explicit QuicFrame(const QuicStreamFrame* f) : type(STREAM_FRAME), stream_frame(f) {}
  explicit QuicFrame(const QuicAckFrame* f) : type(ACK_FRAME), ack_frame(f) {}
  explicit QuicFrame(const QuicMtuDiscoveryFrame* f)
      : type(MTU_DISCOVERY_FRAME), mtu_discovery_frame(f) {}

  // Selects the union member that may be read. Both are public, so code that changes one must
  // change the other.
  QuicFrameType type = NUM_FRAME_TYPES;
  union {
    // A union allows one default initializer. This one serves the default constructor; the others
    // initialize their own member instead.
    const QuicPaddingFrame* padding_frame = nullptr;
    const QuicRstStreamFrame* rst_stream_frame;
    const QuicConnectionCloseFrame* connection_close_frame;
    const QuicGoAwayFrame* goaway_frame;
    const QuicWindowUpdateFrame* window_update_frame;
    const QuicBlockedFrame* blocked_frame;
    const QuicStopWaitingFrame* stop_waiting_frame;
    const QuicPingFrame* ping_frame;
    const QuicStreamFrame* stream_frame;
    const QuicAckFrame* ack_frame;
    const QuicMtuDiscoveryFrame* mtu_discovery_frame;
  };
};
using QuicFrames = std::vector<QuicFrame>;

// A frame of any type held by value, for queues of frames. Stream data stays borrowed.
using OwnedQuicFrame =
    std::variant<QuicPaddingFrame, QuicRstStreamFrame, QuicConnectionCloseFrame, QuicGoAwayFrame,
                 QuicWindowUpdateFrame, QuicBlockedFrame, QuicStopWaitingFrame, QuicPingFrame,
                 QuicStreamFrame, QuicAckFrame, QuicMtuDiscoveryFrame>;

// Copies the frame referred to, with its `carry_datagram`.
OwnedQuicFrame CopyFrame(const QuicFrame& frame);
// Valid until `owned` is moved or destroyed.
QuicFrame AsFrame(const OwnedQuicFrame& owned);

std::ostream& operator<<(std::ostream& os, const QuicFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicStreamFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicAckFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicStopWaitingFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicRstStreamFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicConnectionCloseFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicGoAwayFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicWindowUpdateFrame& frame);
std::ostream& operator<<(std::ostream& os, const QuicBlockedFrame& frame);

}  // namespace net
