#pragma once

#include <cstdint>

namespace net {

// Lets the framer ask for the entropy that belongs to an ack it has to truncate.
class QuicReceivedEntropyHashCalculatorInterface {
 public:
  virtual ~QuicReceivedEntropyHashCalculatorInterface() = default;

  // The XOR of the entropy hashes of the received packets up to and including `packet_number`.
  virtual uint8_t EntropyHash(uint64_t packet_number) const = 0;
};

}  // namespace net
