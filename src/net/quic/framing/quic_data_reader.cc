/*
 * Reads a 16-bit compact float and expands it to an integer, leaving the result untouched if two
 * bytes are not there.
 */
#include "net/quic/framing/quic_data_reader.h"

#include "net/quic/framing/ufloat16.h"

namespace net {

bool QuicDataReader::ReadUFloat16(uint64_t* result) {
  uint16_t encoded = 0;
  if (!ReadUInt16(&encoded)) return false;
  *result = DecodeUFloat16(encoded);
  return true;
}

}  // namespace net
