// Measures and writes every frame but the ack.

#include <algorithm>
#include <bit>
#include <limits>

#include "base/logging.h"
#include "net/quic/framing/quic_data_writer.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/framing/wire_format.h"

namespace net {
namespace {

using wire::kFrameTypeSize;

// The append functions below write each error code with WriteUInt32, so this must stay four bytes
// or the measured sizes would no longer match the written frames.
constexpr size_t kErrorCodeSize = 4;
constexpr size_t kTextLengthSize = 2;
// The type byte holds the offset's size as a 3-bit code, where 0 means no offset and n means n + 1
// bytes. A one-byte offset therefore has no code and is sent in two bytes.
constexpr size_t kMinStreamOffsetSize = 2;

// Rounds the bit width up to whole bytes: 255 has 8 bits and gives 1, 256 has 9 bits and gives (9
// + 7) / 8 = 2. Zero gives 0, which both callers handle on their own.
size_t SignificantBytes(uint64_t value) { return (std::bit_width(value) + 7) / 8; }

// Passes the result through so that calls can be chained with &&: the first failure logs its
// message and the later steps are skipped.
bool OrLog(bool succeeded, const char* failure) {
  LOG_IF(ERROR, !succeeded) << failure;
  return succeeded;
}

// Tells the reader how AppendStreamFrame lays out the fields, so both must use the same size
// functions and the same no_length. Stream 5 at offset 0x1234, with a length but no fin, gives
// 0x80 | 0x20 | 1 << 2 | 0 = 0xA4: two offset bytes have code 1 and one id byte has code 0.
uint8_t StreamTypeByte(const QuicStreamFrame& frame, bool no_length) {
  const size_t offset_size = QuicFramer::GetStreamOffsetSize(frame.offset);
  // Offset 0 has size 0, and subtracting 1 from that would wrap around and spill into the other
  // bits.
  const size_t offset_code = offset_size == 0 ? 0 : offset_size - 1;
  return static_cast<uint8_t>(wire::kStreamFrameBit | (frame.fin ? wire::kStreamFinBit : 0) |
                              (no_length ? 0 : wire::kStreamHasLengthBit) |
                              offset_code << wire::kStreamOffsetCodeShift |
                              (QuicFramer::GetStreamIdSize(frame.stream_id) - 1));
}

}  // namespace

// Stream 0 still takes one byte, because the type byte stores the size minus 1 and has no way to
// say zero.
size_t QuicFramer::GetStreamIdSize(QuicStreamId stream_id) {
  return std::max<size_t>(SignificantBytes(stream_id), 1);
}

// Offset 0 takes no bytes, 0x12 is raised to 2 and 0x12345 takes 3.
size_t QuicFramer::GetStreamOffsetSize(QuicStreamOffset offset) {
  return offset == 0 ? 0 : std::max(SignificantBytes(offset), kMinStreamOffsetSize);
}

// Counts everything but the data. Stream 5 at offset 0x1234 needs 1 + 1 + 2 = 4 bytes as the last
// frame outside an FEC group, and the length field on top of that in any other place.
// BuildDataPacket applies the same rule when it writes, and the two must agree or the measured
// size would be wrong.
size_t QuicFramer::GetMinStreamFrameSize(QuicStreamId stream_id, QuicStreamOffset offset,
                                         bool last_frame_in_packet, InFecGroup is_in_fec_group) {
  // A revived payload comes back padded with zeros, so FEC needs every length spelt out.
  const bool no_length = last_frame_in_packet && is_in_fec_group == NOT_IN_FEC_GROUP;
  return kFrameTypeSize + GetStreamIdSize(stream_id) + GetStreamOffsetSize(offset) +
         (no_length ? 0 : kQuicStreamPayloadLengthSize);
}

// AppendStopWaitingFrame writes its delta in as many bytes as the header's packet number takes, so
// the caller must pass that same length here.
size_t QuicFramer::GetStopWaitingFrameSize(QuicPacketNumberLength packet_number_length) {
  return kFrameTypeSize + sizeof(QuicPacketEntropyHash) + packet_number_length;
}

// The length prefix of the details is added here and not in GetRstStreamFrameSize, because a frame
// without details leaves out the prefix too.
size_t QuicFramer::GetMinRstStreamFrameSize() { return GetRstStreamFrameSize() + kTextLengthSize; }

size_t QuicFramer::GetRstStreamFrameSize() {
  return kFrameTypeSize + sizeof(QuicStreamId) + sizeof(QuicStreamOffset) + kErrorCodeSize;
}

// The length field is sent even when the details are empty, so the smallest frame takes 1 + 4 + 2
// = 7 bytes.
size_t QuicFramer::GetMinConnectionCloseFrameSize() {
  return kFrameTypeSize + kErrorCodeSize + kTextLengthSize;
}

size_t QuicFramer::GetMinGoAwayFrameSize() {
  return kFrameTypeSize + kErrorCodeSize + sizeof(QuicStreamId) + kTextLengthSize;
}

size_t QuicFramer::GetWindowUpdateFrameSize() {
  return kFrameTypeSize + sizeof(QuicStreamId) + sizeof(QuicStreamOffset);
}

size_t QuicFramer::GetBlockedFrameSize() { return kFrameTypeSize + sizeof(QuicStreamId); }

// Gives the full size whether or not it fits. Several cases read through the frame's pointer, so
// GetSerializedFrameLength rules out null before it calls this.
size_t QuicFramer::ComputeFrameLength(const QuicFrame& frame, bool last_frame_in_packet,
                                      InFecGroup is_in_fec_group,
                                      QuicPacketNumberLength packet_number_length) const {
  switch (frame.type) {
    case STREAM_FRAME:
      return GetMinStreamFrameSize(frame.stream_frame->stream_id, frame.stream_frame->offset,
                                   last_frame_in_packet, is_in_fec_group) +
             frame.stream_frame->data.size();
    case ACK_FRAME:
      return GetAckFrameSize(*frame.ack_frame, packet_number_length);
    case STOP_WAITING_FRAME:
      return GetStopWaitingFrameSize(packet_number_length);
    case RST_STREAM_FRAME:
      // AppendRstStreamFrame makes the same test, so size and content change together.
      if (!rst_stream_has_details()) return GetRstStreamFrameSize();
      return GetMinRstStreamFrameSize() + frame.rst_stream_frame->error_details.size();
    case CONNECTION_CLOSE_FRAME:
      return GetMinConnectionCloseFrameSize() + frame.connection_close_frame->error_details.size();
    case GOAWAY_FRAME:
      return GetMinGoAwayFrameSize() + frame.goaway_frame->reason_phrase.size();
    case WINDOW_UPDATE_FRAME:
      return GetWindowUpdateFrameSize();
    case BLOCKED_FRAME:
      return GetBlockedFrameSize();
    case PING_FRAME:
    case MTU_DISCOVERY_FRAME:
      return kFrameTypeSize;
    // Padding has no size of its own. GetSerializedFrameLength answers for it before it gets here,
    // so both of these types end in the failing CHECK.
    case PADDING_FRAME:
    case NUM_FRAME_TYPES:
      break;
  }
  CHECK(false);
  return 0;
}

// Returns the bytes to reserve for the frame, or 0 if it does not fit. The last_frame flag matters
// to stream frames alone, which may then drop their length field.
size_t QuicFramer::GetSerializedFrameLength(const QuicFrame& frame, size_t free_bytes,
                                            bool first_frame, bool last_frame,
                                            InFecGroup is_in_fec_group,
                                            QuicPacketNumberLength packet_number_length) {
  if (frame.stream_frame == nullptr) {  // The pointers of all types share their storage.
    LOG(ERROR) << "Cannot compute the length of a null frame. type:" << frame.type
               << "free_bytes:" << free_bytes << " first_frame:" << first_frame
               << " last_frame:" << last_frame << " is_in_fec:" << is_in_fec_group
               << " seq num length:" << packet_number_length;
    // A null frame also returns 0, but unlike a frame that is merely too large it sets an error
    // and tells the visitor.
    error_ = QUIC_INTERNAL_ERROR;
    visitor_->OnError(this);
    return 0;
  }
  if (frame.type == PADDING_FRAME) return free_bytes;

  const size_t length =
      ComputeFrameLength(frame, last_frame, is_in_fec_group, packet_number_length);
  if (length <= free_bytes) return length;
  // Only an ack can be cut to the space left, and only as the first frame; any other frame that is
  // too large counts as not fitting. The minimum is taken for 6-byte packet numbers, the longest
  // form, whatever packet_number_length says.
  if (first_frame && frame.type == ACK_FRAME &&
      free_bytes >= GetMinAckFrameSize(PACKET_6BYTE_PACKET_NUMBER)) {
    VLOG(1) << "Truncating large frame, free bytes: " << free_bytes;
    return free_bytes;
  }
  return 0;
}

// Runs just before AppendFrameBody and needs the same no_stream_frame_length, since the flag in
// the type byte announces whether the body has a length field.
bool QuicFramer::AppendTypeByte(const QuicFrame& frame, bool no_stream_frame_length,
                                QuicDataWriter* writer) {
  switch (frame.type) {
    case STREAM_FRAME:
      return OrLog(frame.stream_frame, "Failed to append STREAM frame with no stream_frame.") &&
             writer->WriteUInt8(StreamTypeByte(*frame.stream_frame, no_stream_frame_length));
    case ACK_FRAME:
      return true;  // Its type byte depends on how much of it fits.
    case MTU_DISCOVERY_FRAME:
      // A probe is sent as a ping, so the type byte does not tell the receiver which of the two it
      // was.
      return writer->WriteUInt8(PING_FRAME);
    default:
      // The enum value itself goes on the wire here, so renumbering these frame types would change
      // the format.
      return writer->WriteUInt8(static_cast<uint8_t>(frame.type));
  }
}

// Expects the type byte to be written already, except for an ack, which adds its own. A failure
// leaves the bytes written so far in the buffer, and the caller must give up the packet.
bool QuicFramer::AppendFrameBody(const QuicPacketHeader& header, const QuicFrame& frame,
                                 bool no_stream_frame_length, QuicDataWriter* writer) {
  switch (frame.type) {
    case STREAM_FRAME:
      return OrLog(AppendStreamFrame(*frame.stream_frame, no_stream_frame_length, writer),
                   "AppendStreamFrame failed");
    case ACK_FRAME:
      return OrLog(AppendAckFrameAndTypeByte(*frame.ack_frame, writer),
                   "AppendAckFrameAndTypeByte failed");
    case STOP_WAITING_FRAME:
      return OrLog(AppendStopWaitingFrame(header, *frame.stop_waiting_frame, writer),
                   "AppendStopWaitingFrame failed");
    case RST_STREAM_FRAME:
      return OrLog(AppendRstStreamFrame(*frame.rst_stream_frame, writer),
                   "AppendRstStreamFrame failed");
    case CONNECTION_CLOSE_FRAME:
      return OrLog(AppendConnectionCloseFrame(*frame.connection_close_frame, writer),
                   "AppendConnectionCloseFrame failed");
    case GOAWAY_FRAME:
      return OrLog(AppendGoAwayFrame(*frame.goaway_frame, writer), "AppendGoAwayFrame failed");
    case WINDOW_UPDATE_FRAME:
      return OrLog(AppendWindowUpdateFrame(*frame.window_update_frame, writer),
                   "AppendWindowUpdateFrame failed");
    case BLOCKED_FRAME:
      return OrLog(AppendBlockedFrame(*frame.blocked_frame, writer), "AppendBlockedFrame failed");
    case PADDING_FRAME:
      writer->WritePadding();
      return true;
    case PING_FRAME:
    case MTU_DISCOVERY_FRAME:
      return true;
    case NUM_FRAME_TYPES:
      break;
  }
  // Reached only by a type that has no body format.
  return OrLog(RaiseError(QUIC_INVALID_FRAME_DATA), "QUIC_INVALID_FRAME_DATA");
}

bool QuicFramer::AppendStreamFrame(const QuicStreamFrame& frame, bool no_stream_frame_length,
                                   QuicDataWriter* writer) {
  // The field has 16 bits, so 65,536 bytes of data would be announced as 0 without this test. It
  // runs only when the length is written; a frame without the field is bounded by the buffer
  // alone.
  const auto write_length = [&] {
    return frame.data.size() <= std::numeric_limits<uint16_t>::max() &&
           writer->WriteUInt16(static_cast<uint16_t>(frame.data.size()));
  };
  return OrLog(writer->WriteUIntN(frame.stream_id, GetStreamIdSize(frame.stream_id)),
               "Writing stream id size failed.") &&
         OrLog(writer->WriteUIntN(frame.offset, GetStreamOffsetSize(frame.offset)),
               "Writing offset size failed.") &&
         OrLog(no_stream_frame_length || write_length(), "Writing stream frame length failed") &&
         OrLog(writer->WriteBytes(frame.data.data(), frame.data.size()),
               "Writing frame data failed.");
}

bool QuicFramer::AppendStopWaitingFrame(const QuicPacketHeader& header,
                                        const QuicStopWaitingFrame& frame, QuicDataWriter* writer) {
  if (!OrLog(writer->WriteUInt8(frame.entropy_hash), " hash failed")) return false;

  const QuicPacketNumberLength length = header.public_header.packet_number_length;
  // Sent as a distance because that is usually short: packet 1000 with least unacked 900 sends
  // 100, which fits in one byte.
  const uint64_t delta = header.packet_number - frame.least_unacked;
  // A delta of 300 in one byte would keep only 44, so it is refused. This also catches a
  // least_unacked above the packet number, as long as the difference wraps to a value too large
  // for the length.
  if (wire::LowBytes(delta, length) != delta) {
    LOG(ERROR) << "packet_number_length " << length
               << " is too small for least_unacked_delta: " << delta;
    return false;
  }
  if (!AppendPacketSequenceNumber(length, delta, writer)) {
    LOG(ERROR) << " seq failed: " << length;
    return false;
  }
  return true;
}

// Ids and offsets have fixed widths here, unlike in stream frames, because the type byte has no
// room to describe them.
bool QuicFramer::AppendRstStreamFrame(const QuicRstStreamFrame& frame,
                                      QuicDataWriter* writer) const {
  return writer->WriteUInt32(frame.stream_id) && writer->WriteUInt64(frame.byte_offset) &&
         writer->WriteUInt32(frame.error_code) &&
         (!rst_stream_has_details() || writer->WriteStringPiece16(frame.error_details));
}

bool QuicFramer::AppendConnectionCloseFrame(const QuicConnectionCloseFrame& frame,
                                            QuicDataWriter* writer) {
  return writer->WriteUInt32(frame.error_code) && writer->WriteStringPiece16(frame.error_details);
}

bool QuicFramer::AppendGoAwayFrame(const QuicGoAwayFrame& frame, QuicDataWriter* writer) {
  return writer->WriteUInt32(frame.error_code) && writer->WriteUInt32(frame.last_good_stream_id) &&
         writer->WriteStringPiece16(frame.reason_phrase);
}

bool QuicFramer::AppendWindowUpdateFrame(const QuicWindowUpdateFrame& frame,
                                         QuicDataWriter* writer) {
  // The field widths must add up to GetWindowUpdateFrameSize less the type byte.
  return writer->WriteUInt32(frame.stream_id) && writer->WriteUInt64(frame.byte_offset);
}

bool QuicFramer::AppendBlockedFrame(const QuicBlockedFrame& frame, QuicDataWriter* writer) {
  return writer->WriteUInt32(frame.stream_id);
}

}  // namespace net
