#pragma once

#include <cstddef>
#include <utility>

#include "net/quic/quic_protocol.h"
#include "net/quic/session/write_blocked_list.h"

namespace net {

// The streams that wait for the connection to take their data; the handshake stream goes first.
// Owned by the session, on its thread.
class QuicWriteBlockedList {
  using DataStreams = WriteBlockedList<QuicStreamId>;

 public:
  static constexpr QuicPriority kHighestPriority = DataStreams::kHighestPriority;
  static constexpr QuicPriority kLowestPriority = DataStreams::kLowestPriority;

  void PushBack(QuicStreamId id, QuicPriority priority) {
    if (id == kCryptoStreamId) {
      crypto_stream_blocked_ = true;
    } else {
      data_streams_.PushBack(id, priority);
    }
  }

  // The list must not be empty.
  QuicStreamId PopFront() {
    if (std::exchange(crypto_stream_blocked_, false)) return kCryptoStreamId;
    return data_streams_.PopFront(data_streams_.GetHighestPriorityWriteBlockedList());
  }

  size_t NumBlockedStreams() const {
    return data_streams_.NumBlockedStreams() + (crypto_stream_blocked_ ? 1 : 0);
  }
  bool HasWriteBlockedDataStreams() const { return data_streams_.HasWriteBlockedStreams(); }
  bool HasWriteBlockedCryptoOrHeadersStream() const { return crypto_stream_blocked_; }
  bool crypto_stream_blocked() const { return crypto_stream_blocked_; }

 private:
  DataStreams data_streams_;
  bool crypto_stream_blocked_ = false;
};

}  // namespace net
