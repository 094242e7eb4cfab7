#pragma once

// What the framer's readers and writers share. Not for use outside this folder.

#include <cstddef>
#include <cstdint>

#include "net/quic/quic_types.h"

namespace net::wire {

inline constexpr int kConnectionIdLengthShift = 2;
inline constexpr int kPacketNumberLengthShift = 4;

// Private flags.
inline constexpr uint8_t kEntropyFlag = 0x01;
inline constexpr uint8_t kInFecGroupFlag = 0x02;
inline constexpr uint8_t kFecPacketFlag = 0x04;
inline constexpr uint8_t kMaxPrivateFlags = 0x07;

inline constexpr size_t kFrameTypeSize = 1;

// The type byte of a stream frame.
inline constexpr uint8_t kStreamFrameBit = 0x80;
inline constexpr uint8_t kStreamFinBit = 0x40;
inline constexpr uint8_t kStreamHasLengthBit = 0x20;
inline constexpr uint8_t kStreamOffsetCodeMask = 0x1C;
inline constexpr int kStreamOffsetCodeShift = 2;
inline constexpr uint8_t kStreamIdCodeMask = 0x03;

// The type byte of an ack frame; its lowest two bits code the length of the missing deltas.
inline constexpr uint8_t kAckFrameBit = 0x40;
inline constexpr uint8_t kAckHasRangesBit = 0x20;
inline constexpr uint8_t kAckTruncatedBit = 0x10;
inline constexpr int kAckLargestObservedCodeShift = 2;

// The inverse of PacketNumberLengthFromCode.
uint8_t PacketNumberLengthToCode(QuicPacketNumberLength length);

// The low `size` bytes of a value, for a size below 8.
constexpr uint64_t LowBytes(uint64_t value, size_t size) {
  return value & ((uint64_t{1} << 8 * size) - 1);
}

// Restores a number of which only the low `size` bytes were sent: of the candidates in the epoch
// of `last` and in its two neighbours, the one closest to `target`.
constexpr uint64_t RestoreHighBytes(uint64_t low_bytes, size_t size, uint64_t last,
                                    uint64_t target) {
  const auto distance = [target](uint64_t x) { return x < target ? target - x : x - target; };
  const auto closer = [&](uint64_t a, uint64_t b) { return distance(a) < distance(b) ? a : b; };
  const uint64_t epoch_size = uint64_t{1} << 8 * size;
  const uint64_t candidate = last - LowBytes(last, size) + low_bytes;
  return closer(candidate, closer(candidate - epoch_size, candidate + epoch_size));
}

}  // namespace net::wire
