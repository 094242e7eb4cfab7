#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/byte_io.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

// One datagram as it travels on a stream: a header, and the caller's payload, which is only
// borrowed. Lives on the sender's stack.
class DatagramFrame {
 public:
  // The reader takes the length field as signed.
  static constexpr size_t kMaxPayloadSize =
      std::numeric_limits<int16_t>::max() - net::UDP_PACKET_HEADSIZE;

  explicit DatagramFrame(base::ByteSpan payload);

  int size() const { return net::UDP_PACKET_HEADSIZE + payload_size(); }
  int payload_size() const { return static_cast<int>(payload_.size()); }
  // The header's two words and the payload.
  std::array<iovec, 3> pieces() const;
  std::string Copy() const;

 private:
  std::array<uint8_t, net::UDP_PACKET_HEADSIZE> header_;
  const base::ByteSpan payload_;
};
