#pragma once

#include <cstdint>
#include <utility>
#include <vector>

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

// What the frames of one packet, judged so far without effect, would leave behind, so that each
// later frame is judged as it would meet it: a stream opened, data arrived, a final offset known,
// room in the windows used. Filled by the session; the connection makes one at its first
// judgement, clears it for each packet it judges and keeps it until it goes, on its protocol
// thread.
struct JudgedFrames {
  struct Stream {
    QuicStreamId id = 0;
    // The end of the furthest data or final offset that the packet's frames bring.
    QuicStreamOffset highest = 0;
    bool has_final_offset = false;
    // Reset or settled: its later frames meet a closed stream.
    bool closed = false;
    // A stream of the peer's that the packet opens, which counts against its limit.
    bool opened = false;
    // The data of the packet's frames, [begin, end) each.
    std::vector<std::pair<QuicStreamOffset, QuicStreamOffset>> ranges;
  };

  // Null when no earlier frame named the stream.
  Stream* Find(QuicStreamId id) {
    for (Stream& stream : streams) {
      if (stream.id == id) return &stream;
    }
    return nullptr;
  }
  Stream& Get(QuicStreamId id) {
    if (Stream* found = Find(id)) return *found;
    Stream& added = streams.emplace_back();
    added.id = id;
    return added;
  }
  void Clear() {
    streams.clear();
    connection_bytes = 0;
    gap_bytes = 0;
  }

  // Few frames share a packet.
  std::vector<Stream> streams;
  // By how much the connection's highest received offset would grow.
  QuicByteCount connection_bytes = 0;
  // What the data held behind gaps would take of the session's room for it.
  QuicByteCount gap_bytes = 0;
};

}  // namespace net
