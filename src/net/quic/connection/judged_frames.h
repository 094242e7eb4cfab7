#pragma once

#include <cstdint>
#include <limits>
#include <map>

#include "net/quic/quic_protocol.h"

namespace net {

// What a stream frame or a reset brings to a stream, for judging it.
struct StreamArrival {
  QuicStreamOffset end() const { return offset + length; }

  QuicStreamOffset offset = 0;
  QuicByteCount length = 0;
  bool fin = false;  // Also for a reset, whose offset is final.
  bool reset = false;
};

// Why the judgement refuses a frame. Either its handler would close the connection or reset the
// stream on it, or one of the few rules that only the judgement applies holds: no honest peer
// sends such a frame, while a copy misread as another packet often is one (docs/security.md).
enum class JudgedRefusal : uint8_t {
  kNone,
  kByItsHandler,
  // Only the judgement:
  kPastFinalOffset,          // data beyond a final offset already known
  kEndBelowHighest,          // a FIN or reset below what the stream has received
  kSecondFinalOffset,        // a final offset other than the one known (the handler resets)
  kStreamOutOfReach,         // a stream that the peer cannot have opened (the handler resets)
  kAfterForgottenStreams,    // a new stream after the packet made the session forget skipped ids
  kLimitAfterAClose,         // a stream beyond the limit after the packet may have closed one
  kMeetsEarlierFrame,        // overlaps or repeats data that the same packet brought or joined
  kAfterItsEnd,              // data after the same packet completed its stream
  kSecondAck,                // a second ACK frame, which the handler ignores
  kCreditWithinPacket,       // beyond a window that the packet's own data may have opened
  kRedundancyRevivesNothing  // FEC redundancy that would not be kept, or misses two packets
};

// What the frames of one packet, judged so far without effect, would leave behind, so that each
// later frame is judged as it would meet it: a stream opened, data arrived, a final offset known,
// room in the windows taken. The session's rules read the live
// state through it. The connection makes one at its first judgement, clears it for each packet it
// judges and keeps it until it goes, on its protocol thread.
struct JudgedFrames {
  static constexpr QuicStreamOffset kUnknownOffset = std::numeric_limits<QuicStreamOffset>::max();

  struct Stream {
    // The packet opened it: nothing of it is live.
    bool opened = false;
    // Reset, settled or refused: its later frames meet a closed stream.
    bool closed = false;
    // Set once a frame of the packet reached the stream.
    bool touched = false;
    // Valid once touched: the stream as the earlier frames left it.
    QuicStreamOffset highest = 0;
    bool has_final_offset = false;
    QuicStreamOffset close_offset = kUnknownOffset;
    QuicStreamOffset readable_end = 0;
    // Where the readable data ended before the packet.
    QuicStreamOffset readable_end_before = 0;
    // Readable up to its final offset before the packet.
    bool complete_before = false;
    // The packet made the stream readable up to its final offset, so that its reader may have
    // read the end and closed its side.
    bool ended = false;
    // The data the packet's frames left buffered: begin by end.
    std::map<QuicStreamOffset, QuicStreamOffset> ranges;
  };

  // Null when no earlier frame named the stream.
  Stream* Find(QuicStreamId id) {
    ++steps;
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : &found->second;
  }
  Stream& Get(QuicStreamId id) {
    ++steps;
    return streams[id];
  }
  void Clear() {
    streams.clear();
    connection_bytes = 0;
    streams_opened = 0;
    peer_streams_opened = 0;
    largest_peer_stream_opened = 0;
    skipped_peer_ids = 0;
    forgets_skipped_ids = false;
    may_have_closed_streams = false;
    may_have_credited = false;
    acks = 0;
    refusal = JudgedRefusal::kNone;
  }
  // For the refusal of the frame being judged.
  bool Refuse(JudgedRefusal why) {
    refusal = why;
    return false;
  }

  std::map<QuicStreamId, Stream> streams;
  // By how much the connection's highest received offset would grow.
  QuicByteCount connection_bytes = 0;
  // Streams that the packet opens.
  size_t streams_opened = 0;
  // Of those, the peer's application streams that count against its limit, and the largest.
  size_t peer_streams_opened = 0;
  QuicStreamId largest_peer_stream_opened = 0;
  // How many more ids the peer skipped below its largest the session would keep, and whether it
  // would have forgotten some, keeping no more than it allows.
  int64_t skipped_peer_ids = 0;
  bool forgets_skipped_ids = false;
  // An earlier frame reset a stream, or ended one whose reader may have closed it, which makes room
  // among the open streams.
  bool may_have_closed_streams = false;
  // An earlier frame brought data that, read or fetched ahead, may credit a window.
  bool may_have_credited = false;
  int acks = 0;
  // Why the last frame judged was refused.
  JudgedRefusal refusal = JudgedRefusal::kNone;
  // Lookups and joins made, over every packet judged: what judging costs.
  uint64_t steps = 0;
};

}  // namespace net
