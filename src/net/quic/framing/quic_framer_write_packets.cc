// Writes packet headers and builds whole packets.

#include <utility>

#include "base/logging.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/framing/quic_data_writer.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/framing/quic_socket_address_coder.h"
#include "net/quic/framing/wire_format.h"

namespace net {
namespace {

// The public flags and a full connection id.
constexpr size_t kSpecialPacketHeaderSize = kPublicFlagsSize + PACKET_8BYTE_CONNECTION_ID;

// Places a 2-bit code at bit 2: lengths of 0, 1, 4 and 8 bytes give 0x00, 0x04, 0x08 and 0x0C. The
// 8-byte case leaves the switch so that the function returns a value on every path.
uint8_t ConnectionIdLengthFlags(QuicConnectionIdLength length) {
  switch (length) {
    case PACKET_0BYTE_CONNECTION_ID:
      return 0;
    case PACKET_1BYTE_CONNECTION_ID:
      return 1 << wire::kConnectionIdLengthShift;
    case PACKET_4BYTE_CONNECTION_ID:
      return 2 << wire::kConnectionIdLengthShift;
    case PACKET_8BYTE_CONNECTION_ID:
      break;
  }
  return 3 << wire::kConnectionIdLengthShift;
}

// With reset and version unset, an 8-byte connection id and a 2-byte packet number give 0x0C | 1
// << 4 = 0x1C. The reader needs these bits to find the fields that follow.
uint8_t PublicFlags(const QuicPacketPublicHeader& header) {
  return (header.reset_flag ? PACKET_PUBLIC_FLAGS_RST : 0) |
         (header.version_flag ? PACKET_PUBLIC_FLAGS_VERSION : 0) |
         ConnectionIdLengthFlags(header.connection_id_length) |
         wire::PacketNumberLengthToCode(header.packet_number_length)
             << wire::kPacketNumberLengthShift;
}

// The three bits are independent: a packet with entropy inside an FEC group gives 0x01 | 0x02 =
// 0x03.
uint8_t PrivateFlags(const QuicPacketHeader& header) {
  return (header.entropy_flag ? wire::kEntropyFlag : 0) |
         (header.is_in_fec_group == IN_FEC_GROUP ? wire::kInFecGroupFlag : 0) |
         (header.fec_flag ? wire::kFecPacketFlag : 0);
}

// Reads through stream_frame, so a stream frame must have passed AppendTypeByte, which rejects
// null. For other types the stream fields keep their defaults.
QuicPacketView DescribePacket(const QuicPacketHeader& header, const QuicFrame& first_frame) {
  QuicPacketView view{header.public_header.connection_id, header.packet_number};
  if (first_frame.type == STREAM_FRAME) {
    view.stream_id = first_frame.stream_frame->stream_id;
    view.offset = first_frame.stream_frame->offset;
    view.carry_datagram = first_frame.stream_frame->carry_datagram;
  }
  return view;
}

// Keeps the two lengths and the version flag next to the bytes, as they decide where the header's
// fields lie.
QuicPacket MakePacket(QuicData bytes, const QuicPacketPublicHeader& header) {
  return {std::move(bytes), header.connection_id_length, header.version_flag,
          header.packet_number_length};
}

// A packet without number or protection, whose `write_body` fills it to `length` bytes.
template <typename BodyWriter>
QuicEncryptedPacket BuildSpecialPacket(QuicPacketPublicFlags kind, QuicConnectionId connection_id,
                                       size_t length, BodyWriter write_body) {
  // The callers compute the length from what they write, and the results of the writes are not
  // checked. A wrong length would thus go unnoticed, with any unwritten bytes left as zeros.
  auto buffer = std::make_unique<char[]>(length);
  QuicDataWriter writer(length, buffer.get());
  // The connection id is written in full below, so the flags state 8 bytes whatever length the
  // caller's header asks for.
  writer.WriteUInt8(kind | ConnectionIdLengthFlags(PACKET_8BYTE_CONNECTION_ID));
  writer.WriteUInt64(connection_id);
  write_body(writer);
  return {std::move(buffer), length};
}

}  // namespace

// There are no 3-byte or 5-byte forms: 255 takes 1 byte, 256 takes 2, 65,536 takes 4 and
// 4,294,967,296 takes 6.
QuicPacketNumberLength QuicFramer::GetMinSequenceNumberLength(QuicPacketNumber packet_number) {
  if (packet_number <= UINT8_MAX) return PACKET_1BYTE_PACKET_NUMBER;
  if (packet_number <= UINT16_MAX) return PACKET_2BYTE_PACKET_NUMBER;
  if (packet_number <= UINT32_MAX) return PACKET_4BYTE_PACKET_NUMBER;
  return PACKET_6BYTE_PACKET_NUMBER;
}

// Must match BuildVersionNegotiationPacket, which writes one 32-bit tag for each version.
size_t QuicFramer::GetVersionNegotiationPacketSize(size_t number_of_versions) {
  return kSpecialPacketHeaderSize + number_of_versions * kQuicVersionSize;
}

bool QuicFramer::AppendPacketSequenceNumber(QuicPacketNumberLength length, QuicPacketNumber number,
                                            QuicDataWriter* writer) {
  // Lets through only the four lengths that have a code in the public flags. The enumerator's
  // value doubles as the byte count.
  switch (length) {
    case PACKET_1BYTE_PACKET_NUMBER:
    case PACKET_2BYTE_PACKET_NUMBER:
    case PACKET_4BYTE_PACKET_NUMBER:
    case PACKET_6BYTE_PACKET_NUMBER:
      return writer->WriteUIntN(number, length);
  }
  CHECK(false) << "packet_number_length: " << length;
  return false;
}

// The order is fixed: public flags, connection id, optional version, packet number, private flags,
// optional FEC offset. GetPacketHeaderSize has to agree with it, since BuildFecPacket sizes its
// buffer by that.
bool QuicFramer::AppendPacketHeader(const QuicPacketHeader& header, QuicDataWriter* writer) {
  CHECK(header.fec_group > 0 || header.is_in_fec_group == NOT_IN_FEC_GROUP);
  const QuicPacketPublicHeader& open = header.public_header;
  if (!writer->WriteUInt8(PublicFlags(open)) ||
      !writer->WriteUIntN(open.connection_id, open.connection_id_length)) {
    return false;
  }
  // Set as soon as the id is written, so it changes even if a later field fails.
  last_serialized_connection_id_ = open.connection_id;

  if (open.version_flag && !writer->WriteUInt32(QuicVersionToQuicTag(version_))) return false;
  if (!AppendPacketSequenceNumber(open.packet_number_length, header.packet_number, writer) ||
      !writer->WriteUInt8(PrivateFlags(header))) {
    return false;
  }
  // Sends how far the packet lies above the group number: packet 1005 in group 1000 sends 5. One
  // byte holds it, so the distance must not exceed 255.
  return header.is_in_fec_group == NOT_IN_FEC_GROUP ||
         writer->WriteUInt8(static_cast<uint8_t>(header.packet_number - header.fec_group));
}

// Writes into the caller's buffer. The packet_view pointer must not be null; the view stays
// untouched if the header fails, and may be filled even when a later frame fails. Without frames
// the result is a bare header and an empty view.
std::optional<QuicPacket> QuicFramer::BuildDataPacket(const QuicPacketHeader& header,
                                                      std::span<const QuicFrame> frames,
                                                      char* buffer, size_t buffer_length,
                                                      std::optional<QuicPacketView>* packet_view) {
  QuicDataWriter writer(buffer_length, buffer);
  if (!AppendPacketHeader(header, &writer)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return std::nullopt;
  }

  packet_view->reset();
  for (size_t i = 0; i < frames.size(); ++i) {
    // A stream frame without a length runs to the end of the packet, so only the last frame may
    // omit it. Inside an FEC group none may.
    const bool no_length = header.is_in_fec_group == NOT_IN_FEC_GROUP && i + 1 == frames.size();
    if (!AppendTypeByte(frames[i], no_length, &writer)) {
      LOG(ERROR) << "AppendTypeByte failed";
      return std::nullopt;
    }
    // Must come after AppendTypeByte, which has by now turned away a null stream frame that
    // DescribePacket would read.
    if (i == 0) *packet_view = DescribePacket(header, frames[i]);
    if (!AppendFrameBody(header, frames[i], no_length, &writer)) return std::nullopt;
  }
  // Takes the count of bytes written, which can be less than buffer_length.
  return MakePacket({buffer, writer.length()}, header.public_header);
}

std::optional<QuicPacket> QuicFramer::BuildFecPacket(const QuicPacketHeader& header,
                                                     const QuicFecData& fec) {
  const size_t length = GetPacketHeaderSize(header) + fec.redundancy.size();
  // The buffer starts uninitialized, so the header and the redundancy must together fill all of
  // it.
  auto buffer = std::make_unique_for_overwrite<char[]>(length);
  QuicDataWriter writer(length, buffer.get());
  if (!AppendPacketHeader(header, &writer)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return std::nullopt;
  }
  if (!writer.WriteBytes(fec.redundancy.data(), fec.redundancy.size())) {
    LOG(ERROR) << "Failed to add FEC";
    return std::nullopt;
  }
  return MakePacket({std::move(buffer), length}, header.public_header);
}

std::optional<QuicEncryptedPacket> QuicFramer::BuildPublicResetPacket(
    const QuicPublicResetPacket& packet) {
  CHECK(packet.public_header.reset_flag);
  CryptoHandshakeMessage message;
  message.set_tag(kPRST);
  message.SetValue(kRNON, packet.nonce_proof);
  message.SetValue(kRSEQ, packet.rejected_packet_number);
  // The client address is optional: without one the packet is still built, only lacking that
  // entry.
  if (!packet.client_address.address().empty()) {
    const std::string address = QuicSocketAddressCoder(packet.client_address).Encode();
    // Encode gives an empty string for an endpoint it cannot express, and then no packet is built.
    if (address.empty()) return std::nullopt;
    message.SetStringPiece(kCADR, address);
  }

  // Serialized once all values are set, because the body's length decides the packet's size.
  const QuicData& body = *message.GetSerialized();
  return BuildSpecialPacket(PACKET_PUBLIC_FLAGS_RST, packet.public_header.connection_id,
                            kSpecialPacketHeaderSize + body.length(), [&](QuicDataWriter& writer) {
                              writer.WriteBytes(body.data(), body.length());
                            });
}

QuicEncryptedPacket QuicFramer::BuildVersionNegotiationPacket(const QuicPacketPublicHeader& header,
                                                              const QuicVersionVector& versions) {
  CHECK(header.version_flag);
  // Tags keep the order of the vector, whose size also sets the packet's length.
  const auto write_tags = [&](QuicDataWriter& writer) {
    for (QuicVersion version : versions) writer.WriteUInt32(QuicVersionToQuicTag(version));
  };
  return BuildSpecialPacket(PACKET_PUBLIC_FLAGS_VERSION, header.connection_id,
                            GetVersionNegotiationPacketSize(versions.size()), write_tags);
}

}  // namespace net
