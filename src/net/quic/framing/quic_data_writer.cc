/*
 * Holds the writer's compound fields: compact floats, length-prefixed strings and runs of one
 * byte.
 */
#include "net/quic/framing/quic_data_writer.h"

#include <algorithm>
#include <limits>

#include "net/quic/framing/ufloat16.h"

namespace net {

bool QuicDataWriter::WriteUFloat16(uint64_t value) { return WriteUInt16(EncodeUFloat16(value)); }

bool QuicDataWriter::WriteStringPiece16(std::string_view piece) {
  // The limit is tested before the cast, which would turn a size of 65,536 into a length of 0.
  return piece.size() <= std::numeric_limits<uint16_t>::max() &&
         WriteUInt16(static_cast<uint16_t>(piece.size())) && WriteBytes(piece.data(), piece.size());
}

bool QuicDataWriter::WriteRepeatedByte(uint8_t byte, size_t count) {
  // The room is checked before BeginWrite, whose result is filled without a further test.
  if (count > remaining()) return false;
  std::fill_n(BeginWrite(count), count, static_cast<char>(byte));
  return true;
}

}  // namespace net
