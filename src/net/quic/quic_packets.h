#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net/base/ip_endpoint.h"
#include "net/quic/quic_types.h"
#include "net/quic/quic_versions.h"
#include "net/quic/retransmittable_frames.h"

namespace net {

class QuicAckNotifier;

inline constexpr size_t kPublicFlagsSize = 1;
inline constexpr size_t kQuicVersionSize = 4;
inline constexpr size_t kPrivateFlagsSize = 1;
inline constexpr size_t kFecGroupSize = 1;

// The bits of a packet's first byte.
enum QuicPacketPublicFlags : uint8_t {
  PACKET_PUBLIC_FLAGS_VERSION = 0x01,
  PACKET_PUBLIC_FLAGS_RST = 0x02,
  PACKET_PUBLIC_FLAGS_CONNECTION_ID_LENGTH = 0x0C,  // Codes for 0, 1, 4 and 8 bytes.
  PACKET_PUBLIC_FLAGS_PACKET_NUMBER_LENGTH = 0x30,  // Codes for 1, 2, 4 and 6 bytes.
  // The two bits above are set by the packet writer and cleared by the receiving endpoint.
  PACKET_PUBLIC_FLAGS_MAX = 0x3F,
};

constexpr QuicConnectionIdLength ConnectionIdLengthFromFlags(uint8_t public_flags) {
  constexpr QuicConnectionIdLength kLengths[] = {
      PACKET_0BYTE_CONNECTION_ID, PACKET_1BYTE_CONNECTION_ID, PACKET_4BYTE_CONNECTION_ID,
      PACKET_8BYTE_CONNECTION_ID};
  return kLengths[(public_flags & PACKET_PUBLIC_FLAGS_CONNECTION_ID_LENGTH) >> 2];
}

// Packet headers and ack frames give the length of a packet number as a two-bit code.
constexpr QuicPacketNumberLength PacketNumberLengthFromCode(unsigned code) {
  constexpr QuicPacketNumberLength kLengths[] = {
      PACKET_1BYTE_PACKET_NUMBER, PACKET_2BYTE_PACKET_NUMBER, PACKET_4BYTE_PACKET_NUMBER,
      PACKET_6BYTE_PACKET_NUMBER};
  return kLengths[code & 0x03];
}

constexpr QuicPacketNumberLength PacketNumberLengthFromFlags(uint8_t public_flags) {
  return PacketNumberLengthFromCode((public_flags & PACKET_PUBLIC_FLAGS_PACKET_NUMBER_LENGTH) >> 4);
}

struct QuicPacketPublicHeader {
  QuicConnectionId connection_id = 0;
  QuicConnectionIdLength connection_id_length = PACKET_8BYTE_CONNECTION_ID;
  bool reset_flag = false;
  bool version_flag = false;
  QuicPacketNumberLength packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
  // Received packets only: a client's version, or the versions that a server offers.
  QuicVersionVector versions;
};

struct QuicPacketHeader {
  QuicPacketHeader() = default;
  explicit QuicPacketHeader(QuicPacketPublicHeader header) : public_header(std::move(header)) {}

  QuicPacketPublicHeader public_header;
  QuicPacketNumber packet_number = 0;
  bool fec_flag = false;
  bool entropy_flag = false;
  QuicPacketEntropyHash entropy_hash = 0;
  InFecGroup is_in_fec_group = NOT_IN_FEC_GROUP;
  QuicFecGroupNumber fec_group = 0;
};
std::ostream& operator<<(std::ostream& os, const QuicPacketHeader& header);

struct QuicPublicResetPacket {
  QuicPublicResetPacket() = default;
  explicit QuicPublicResetPacket(QuicPacketPublicHeader header)
      : public_header(std::move(header)) {}

  QuicPacketPublicHeader public_header;
  QuicPublicResetNonceProof nonce_proof = 0;
  QuicPacketNumber rejected_packet_number = 0;
  IPEndPoint client_address;
};

using QuicVersionNegotiationPacket = QuicPacketPublicHeader;

struct QuicFecData {
  QuicFecGroupNumber fec_group = 0;
  std::string_view redundancy;
};

// Protection starts at the private flags.
constexpr size_t GetStartOfEncryptedData(QuicConnectionIdLength connection_id_length,
                                         bool include_version,
                                         QuicPacketNumberLength packet_number_length) {
  return kPublicFlagsSize + connection_id_length + (include_version ? kQuicVersionSize : 0) +
         packet_number_length;
}

constexpr size_t GetPacketHeaderSize(QuicConnectionIdLength connection_id_length,
                                     bool include_version,
                                     QuicPacketNumberLength packet_number_length,
                                     InFecGroup is_in_fec_group) {
  return GetStartOfEncryptedData(connection_id_length, include_version, packet_number_length) +
         kPrivateFlagsSize + (is_in_fec_group == IN_FEC_GROUP ? kFecGroupSize : 0);
}

inline size_t GetPacketHeaderSize(const QuicPacketHeader& header) {
  return GetPacketHeaderSize(header.public_header.connection_id_length,
                             header.public_header.version_flag,
                             header.public_header.packet_number_length, header.is_in_fec_group);
}

constexpr size_t GetStartOfFecProtectedData(QuicConnectionIdLength connection_id_length,
                                            bool include_version,
                                            QuicPacketNumberLength packet_number_length) {
  return GetPacketHeaderSize(connection_id_length, include_version, packet_number_length,
                             IN_FEC_GROUP);
}

// Bytes that are either borrowed or owned. Moved by value; the bytes themselves never move.
class QuicData {
 public:
  QuicData(const char* data, size_t length) : data_(data), length_(length) {}
  QuicData(std::unique_ptr<char[]> data, size_t length)
      : data_(data.get()), length_(length), owned_(std::move(data)) {}
  QuicData(QuicData&&) = default;
  QuicData& operator=(QuicData&&) = default;
  virtual ~QuicData() = default;

  const char* data() const { return data_; }
  size_t length() const { return length_; }
  bool owns_buffer() const { return owned_ != nullptr; }
  std::string_view AsStringPiece() const { return {data_, length_}; }

 private:
  const char* data_;
  size_t length_;
  std::unique_ptr<char[]> owned_;
};

// A serialized packet before protection.
class QuicPacket : public QuicData {
 public:
  QuicPacket(QuicData bytes, QuicConnectionIdLength connection_id_length, bool includes_version,
             QuicPacketNumberLength packet_number_length)
      : QuicData(std::move(bytes)),
        start_of_encrypted_data_(GetStartOfEncryptedData(connection_id_length, includes_version,
                                                         packet_number_length)) {}

  std::string_view AssociatedData() const {
    return AsStringPiece().substr(0, start_of_encrypted_data_);
  }
  std::string_view BeforePlaintext() const { return AssociatedData(); }
  std::string_view Plaintext() const { return From(start_of_encrypted_data_); }
  std::string_view FecProtectedData() const {
    return From(start_of_encrypted_data_ + kPrivateFlagsSize + kFecGroupSize);
  }

 private:
  std::string_view From(size_t start) const {
    return AsStringPiece().substr(std::min(start, length()));
  }

  size_t start_of_encrypted_data_;
};

// A protected packet, as sent or received.
class QuicEncryptedPacket : public QuicData {
 public:
  using QuicData::QuicData;

  // A packet that owns a copy of the bytes.
  QuicEncryptedPacket Clone() const;
};
std::ostream& operator<<(std::ostream& os, const QuicEncryptedPacket& packet);

// Describes a data packet to the packet writer. The last three fields are those of its first frame
// if that is a stream frame.
struct QuicPacketView {
  QuicConnectionId connection_id = 0;
  QuicPacketNumber packet_number = 0;
  QuicStreamId stream_id = 0;
  QuicStreamOffset offset = 0;
  bool carry_datagram = false;
};

// A finished packet, moved from the packet creator to the connection. Its bytes are usually
// borrowed from the creator's caller. The default value is "no packet".
struct SerializedPacket {
  SerializedPacket() = default;
  SerializedPacket(QuicPacketNumber packet_number, QuicPacketNumberLength packet_number_length,
                   std::optional<QuicEncryptedPacket> packet, QuicPacketEntropyHash entropy_hash,
                   std::unique_ptr<RetransmittableFrames> retransmittable_frames, bool has_ack,
                   bool has_stop_waiting, std::optional<QuicPacketView> packet_view = std::nullopt)
      : packet(std::move(packet)),
        retransmittable_frames(std::move(retransmittable_frames)),
        packet_number(packet_number),
        packet_number_length(packet_number_length),
        entropy_hash(entropy_hash),
        has_ack(has_ack),
        has_stop_waiting(has_stop_waiting),
        packet_view(packet_view) {}

  std::optional<QuicEncryptedPacket> packet;
  std::unique_ptr<RetransmittableFrames> retransmittable_frames;
  QuicPacketNumber packet_number = 0;
  QuicPacketNumberLength packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  QuicPacketEntropyHash entropy_hash = 0;
  bool is_fec_packet = false;
  bool has_ack = false;
  bool has_stop_waiting = false;
  std::vector<std::shared_ptr<QuicAckNotifier>> notifiers;  // To inform of its acknowledgement.
  std::optional<QuicPacketView> packet_view;
};

}  // namespace net
