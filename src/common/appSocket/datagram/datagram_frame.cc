/*
 * Puts a header before a borrowed payload and gives out both, either as three pieces for a
 * gathered write or as one copied string.
 */
#include "common/appSocket/datagram/datagram_frame.h"

#include "base/logging.h"

namespace {

// No reader looks at it.
constexpr uint32_t kSecondHeaderWord = 1;

iovec Piece(base::ByteSpan bytes) { return {const_cast<uint8_t*>(bytes.data()), bytes.size()}; }

}  // namespace

DatagramFrame::DatagramFrame(base::ByteSpan payload) : payload_(payload) {
  CHECK(payload.size() <= kMaxPayloadSize);
  // The length written covers header and payload; the check above keeps it within a signed 16-bit
  // field.
  base::LittleEndianWriter(header_)
      .Write<uint16_t>(size())
      .Write<uint16_t>(net::kDatagramCheckWord)
      .Write<uint32_t>(kSecondHeaderWord);
}

// The pieces point into this frame and the caller's payload, so both must outlive their use.
std::array<iovec, 3> DatagramFrame::pieces() const {
  const base::ByteSpan header = header_;
  return {Piece(header.first(sizeof(uint32_t))), Piece(header.last(sizeof(uint32_t))),
          Piece(payload_)};
}

std::string DatagramFrame::Copy() const {
  std::string bytes;
  bytes.reserve(size());
  bytes.append(base::AsChars(header_)).append(base::AsChars(payload_));
  return bytes;
}
