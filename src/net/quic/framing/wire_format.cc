/*
 * Maps packet number lengths of 1, 2, 4 and 6 bytes to the codes 0 to 3, logging any other value
 * and coding it as 3.
 */
#include "net/quic/framing/wire_format.h"

#include "base/logging.h"

namespace net::wire {

uint8_t PacketNumberLengthToCode(QuicPacketNumberLength length) {
  switch (length) {
    case PACKET_1BYTE_PACKET_NUMBER:
      return 0;
    case PACKET_2BYTE_PACKET_NUMBER:
      return 1;
    case PACKET_4BYTE_PACKET_NUMBER:
      return 2;
    case PACKET_6BYTE_PACKET_NUMBER:
      return 3;
  }
  LOG(ERROR) << "Unreachable case statement.";
  return 3;
}

}  // namespace net::wire
