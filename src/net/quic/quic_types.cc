/*
 * Prints an endpoint's role and the result of a write.
 */
#include "net/quic/quic_types.h"

#include <ostream>

namespace net {

std::ostream& operator<<(std::ostream& os, Perspective perspective) {
  // Any value other than IS_SERVER prints as the client.
  return os << (perspective == IS_SERVER ? "IS_SERVER" : "IS_CLIENT");
}

std::ostream& operator<<(std::ostream& os, const QuicConsumedData& consumed) {
  return os << "bytes_consumed: " << consumed.bytes_consumed
            << " fin_consumed: " << consumed.fin_consumed;
}

}  // namespace net
