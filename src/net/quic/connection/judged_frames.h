#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "net/quic/quic_protocol.h"
#include "net/quic/session/stream_id_book.h"

namespace net {

// Whether a stream's bytes wait for a socket that may never take them, and for which: each kind
// leaves the kinds above it a window's worth of the bound on buffered frames, so that what waits
// for a service that is down never costs a live listener its connects, nor a socket its reads.
enum class SocketWait : uint8_t {
  kNone,    // Read by a socket, or not a socket's stream.
  kAccept,  // A listener or bound port is there to take it: its socket waits to be accepted.
  kTaker,   // Nothing on its port takes it yet.
};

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
  kPastFinalOffset,      // data beyond a final offset already known
  kEndBelowHighest,      // a FIN or reset below what the stream has received
  kSecondFinalOffset,    // a final offset other than the one known (the handler resets)
  kStreamOutOfReach,     // a stream that the peer cannot have opened (the handler resets)
  kLimitAfterAClose,     // a stream beyond the limit after the packet may have closed one
  kAfterAWokenWriter,    // a frame for a stream whose writer the packet woke, which may close it
  kMayLeaveTooManyEnds,  // a close that the packet may have made leaves too many ends awaited
  kWriteAfterCloses,     // too many ends awaited at the end: the write after the packet closes
  kMeetsEarlierFrame,    // overlaps or repeats data that the same packet brought or joined
  kAfterItsEnd,          // data after the same packet completed its stream
  kSecondAck,            // a second ACK frame, which the handler ignores
  kCreditWithinPacket,   // beyond a window or room that the packet's own data may have opened
  kWaitsForSocket,       // past the bound on buffered frames, on a stream that waits for a socket
                         // (the handler resets)
  kEndMayPassHeldBound,  // a window that may let a writer finish a kept stream, or a peer's end
                         // that its reader may not read at once, past the bound on buffered frames
  kPastHeldTotal,        // past the process's total on buffered frames, beyond the connection's
                         // even share, on an application stream (the handler resets; other
                         // connections move the total)
  kRedundancyRevivesNothing  // FEC redundancy that would not be kept, or misses two packets
};

// What the frames of one packet, judged so far without effect, would leave behind, so that each
// later frame is judged as it would meet it: a stream opened, data arrived, a final offset known,
// room in the windows taken, ids refused or forgotten, ends awaited. Each is what the handlers' own
// code computes for the frame, applied here instead of to the session; the session's rules read the
// live state through it. Where a frame's effect comes from outside the handlers (a reader that
// reaches the end, a writer that a window wakes), the judgement records only that it may have
// happened, and refuses the later frames that it could change. The connection makes one at its
// first judgement, clears it for each packet it judges and keeps it until it goes, on its protocol
// thread.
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
    // A window of the packet woke the writer of a stream whose reader had closed its side, or may
    // have: the writer may have written its end and closed the stream.
    bool writer_woken = false;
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
    bytes_held = 0;
    ids.reset();
    awaited_ends.clear();
    awaited_ends_added = 0;
    possible_closes = 0;
    possible_awaited_ends = 0;
    frames_that_may_credit = 0;
    held_back_writers_go_on = false;
    held_back_writers_counted = false;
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
  // What the frames that the packet leaves buffered hold (QuicStreamSequencer::HeldSize).
  QuicByteCount bytes_held = 0;
  // The stream ids as the packet's frames leave them: a copy of the session's, made at the first
  // frame that changes them, to which the handlers' operations are applied.
  std::optional<StreamIdBook> ids;
  // Of the closed streams that wait for their final offsets: those that the packet adds, with what
  // each had received, and those that it settles (no offset). Beside them, how many more the
  // session would be waiting for.
  std::map<QuicStreamId, std::optional<QuicStreamOffset>> awaited_ends;
  int64_t awaited_ends_added = 0;
  // Closes that the packet may have made beyond what the judgement follows, and of those, the ones
  // that would leave a stream waiting for its final offset.
  size_t possible_closes = 0;
  size_t possible_awaited_ends = 0;
  // Frames taken that reached a stream or settled one's end, any of which may have credited the
  // connection's window, read, fetched ahead or given back.
  size_t frames_that_may_credit = 0;
  // A frame of the packet may let the writers go on that the connection's window or the sender
  // held back (a window for the connection, an ack), and whether they have been counted among the
  // possible ends awaited.
  bool held_back_writers_go_on = false;
  bool held_back_writers_counted = false;
  int acks = 0;
  // Why the last frame judged was refused.
  JudgedRefusal refusal = JudgedRefusal::kNone;
  // Lookups and joins made, over every packet judged: what judging costs.
  uint64_t steps = 0;
};

}  // namespace net
