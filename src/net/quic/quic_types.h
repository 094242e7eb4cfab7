#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace net {

using QuicConnectionId = uint64_t;
using QuicPacketNumber = uint64_t;  // 0 is never a packet.
using QuicStreamId = uint32_t;
using QuicStreamOffset = uint64_t;
using QuicByteCount = uint64_t;
using QuicPacketCount = uint64_t;
using QuicPacketEntropyHash = uint8_t;
using QuicFecGroupNumber = QuicPacketNumber;  // The number of the group's first packet.
using QuicPublicResetNonceProof = uint64_t;
using QuicPriority = uint32_t;  // 0 is the most urgent.

// No packet that is built or parsed is longer.
inline constexpr QuicByteCount kMaxPacketSize = 1452;
// The packet length with which a client, and a server, starts.
inline constexpr QuicByteCount kDefaultMaxPacketSize = 1350;
inline constexpr QuicByteCount kDefaultServerMaxPacketSize = 1000;
// Turns a window in packets into bytes.
inline constexpr QuicByteCount kDefaultTCPMSS = 1460;

// Stands for the whole connection in WINDOW_UPDATE and BLOCKED frames.
inline constexpr QuicStreamId kConnectionLevelId = 0;
inline constexpr QuicStreamId kCryptoStreamId = 1;

enum Perspective { IS_SERVER = 0, IS_CLIENT = 1 };
std::ostream& operator<<(std::ostream& os, Perspective perspective);

enum EncryptionLevel : int {
  ENCRYPTION_NONE = 0,
  ENCRYPTION_INITIAL = 1,
  ENCRYPTION_FORWARD_SECURE = 2,
  NUM_ENCRYPTION_LEVELS = 3,
};

// The values of these two are the number of bytes on the wire.
enum QuicConnectionIdLength : int {
  PACKET_0BYTE_CONNECTION_ID = 0,
  PACKET_1BYTE_CONNECTION_ID = 1,
  PACKET_4BYTE_CONNECTION_ID = 4,
  PACKET_8BYTE_CONNECTION_ID = 8,
};
enum QuicPacketNumberLength : int {
  PACKET_1BYTE_PACKET_NUMBER = 1,
  PACKET_2BYTE_PACKET_NUMBER = 2,
  PACKET_4BYTE_PACKET_NUMBER = 4,
  PACKET_6BYTE_PACKET_NUMBER = 6,
};

enum TransmissionType : int {
  NOT_RETRANSMISSION = 0,
  HANDSHAKE_RETRANSMISSION = 1,
  ALL_UNACKED_RETRANSMISSION = 2,
  ALL_INITIAL_RETRANSMISSION = 3,
  LOSS_RETRANSMISSION = 4,
  RTO_RETRANSMISSION = 5,
  TLP_RETRANSMISSION = 6,
};

enum HasRetransmittableData { NO_RETRANSMITTABLE_DATA = 0, HAS_RETRANSMITTABLE_DATA = 1 };
enum IsHandshake { NOT_HANDSHAKE = 0, IS_HANDSHAKE = 1 };

enum InFecGroup { NOT_IN_FEC_GROUP = 0, IN_FEC_GROUP = 1 };
enum FecProtection { MUST_FEC_PROTECT = 0, MAY_FEC_PROTECT = 1 };
enum FecSendPolicy {
  FEC_ANY_TRIGGER = 0,    // Send the FEC packet whenever a group is closed.
  FEC_ALARM_TRIGGER = 1,  // Send it only when the FEC alarm fires; otherwise drop the group.
};

enum WriteStatus { WRITE_OK = 0, WRITE_BLOCKED = 1, WRITE_ERROR = 2 };

struct WriteResult {
  constexpr WriteResult() : WriteResult(WRITE_ERROR, 0) {}
  constexpr WriteResult(WriteStatus status, int32_t value) : status(status), bytes_written(value) {}

  WriteStatus status;
  union {
    int32_t bytes_written;  // With WRITE_OK.
    int32_t error_code;     // Otherwise.
  };
};

// How much of a write a stream or session took.
struct QuicConsumedData {
  size_t bytes_consumed = 0;
  bool fin_consumed = false;
};
std::ostream& operator<<(std::ostream& os, const QuicConsumedData& consumed);

// Borrowed pieces of data to write. `total_length` may be less than the pieces hold.
struct QuicIOVector {
  const iovec* iov = nullptr;
  int iov_count = 0;
  size_t total_length = 0;
};

inline size_t TotalIovecLength(const iovec* iov, size_t iov_count) {
  size_t length = 0;
  for (size_t i = 0; i < iov_count; ++i) length += iov[i].iov_len;
  return length;
}

}  // namespace net
