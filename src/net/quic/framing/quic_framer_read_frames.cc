// The frame loop, and the parsers of every frame but the ack.

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/framing/wire_format.h"

namespace net {
namespace {

// Turns a decrypted payload into frames and hands them to the visitor one at a time.
// ProcessFrameData reads a type byte, ProcessFrame picks the parser for it, and ParseAndDeliver
// runs that parser and makes the matching visitor call. All parsers share one reader, so each must
// consume exactly its own frame or the next type byte is read from the wrong place. A parse
// failure ends the packet with an error, while padding or a visitor that returns false ends it
// quietly.
bool ReadText(QuicDataReader* reader, std::string* text) {
  std::string_view piece;
  if (!reader->ReadStringPiece16(&piece)) return false;
  *text = piece;
  // Assigning the piece copies the bytes, so the string does not depend on the packet's buffer. On
  // a failed read the caller's string is left as it was.
  return true;
}

// Casts whatever 32-bit value arrived, without a range check. Each caller compares the result with
// the end of its own enum before the frame is delivered.
template <typename Code>
bool ReadErrorCode(QuicDataReader* reader, Code* code) {
  uint32_t value = 0;
  if (!reader->ReadUInt32(&value)) return false;
  *code = static_cast<Code>(value);
  return true;
}

}  // namespace

bool QuicFramer::ProcessFrameData(QuicDataReader* reader, const QuicPacketHeader& header) {
  // An empty payload is an error and not a packet with zero frames, so the loop below runs at
  // least once.
  if (reader->IsDoneReading()) return RaiseError(QUIC_MISSING_PAYLOAD, "Packet has no frames.");

  FrameResult result = FrameResult::kContinue;
  while (result == FrameResult::kContinue && !reader->IsDoneReading()) {
    uint8_t type = 0;
    if (!reader->ReadUInt8(&type)) {
      return RaiseError(QUIC_INVALID_FRAME_DATA, "Unable to read frame type.");
    }
    result = ProcessFrame(reader, header, type);
  }
  // Both running out of bytes and an early stop count as success. The caller cannot tell from the
  // result whether the visitor cut the packet short.
  return result != FrameResult::kError;
}

// Frame is deduced from the visitor method passed as deliver, and the generic lambdas in
// ProcessFrame take their pointer type from it. The frame lives on this stack, so the visitor has
// to copy what it wants to keep of it. It is delivered only after it has parsed completely.
template <typename Frame, typename Parser>
QuicFramer::FrameResult QuicFramer::ParseAndDeliver(
    Parser parse, QuicErrorCode error, bool (QuicFramerVisitorInterface::*deliver)(const Frame&)) {
  Frame frame;
  if (!parse(&frame)) {
    RaiseError(error);
    return FrameResult::kError;
  }
  if ((visitor_->*deliver)(frame)) return FrameResult::kContinue;
  VLOG(1) << "Visitor asked to stop further processing.";
  return FrameResult::kStop;
}

QuicFramer::FrameResult QuicFramer::ProcessFrame(QuicDataReader* reader,
                                                 const QuicPacketHeader& header, uint8_t type) {
  using Visitor = QuicFramerVisitorInterface;
  // Stream and ack types carry flags in their other bits, so they are recognised by one bit and
  // must be tested before the switch, which compares the whole byte. The stream bit wins if both
  // are set.
  if (type & wire::kStreamFrameBit) {
    return ParseAndDeliver([&](auto* f) { return ProcessStreamFrame(reader, type, f); },
                           QUIC_INVALID_STREAM_DATA, &Visitor::OnStreamFrame);
  }
  if (type & wire::kAckFrameBit) {
    return ParseAndDeliver([&](auto* f) { return ProcessAckFrame(reader, type, f); },
                           QUIC_INVALID_ACK_DATA, &Visitor::OnAckFrame);
  }
  switch (type) {
    case PADDING_FRAME:
      // Padding ends the packet: the bytes after this type byte are not looked at, whatever they
      // hold.
      return FrameResult::kStop;
    case RST_STREAM_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessRstStreamFrame(reader, f); },
                             QUIC_INVALID_RST_STREAM_DATA, &Visitor::OnRstStreamFrame);
    case CONNECTION_CLOSE_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessConnectionCloseFrame(reader, f); },
                             QUIC_INVALID_CONNECTION_CLOSE_DATA, &Visitor::OnConnectionCloseFrame);
    case GOAWAY_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessGoAwayFrame(reader, f); },
                             QUIC_INVALID_GOAWAY_DATA, &Visitor::OnGoAwayFrame);
    case WINDOW_UPDATE_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessWindowUpdateFrame(reader, f); },
                             QUIC_INVALID_WINDOW_UPDATE_DATA, &Visitor::OnWindowUpdateFrame);
    case BLOCKED_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessBlockedFrame(reader, f); },
                             QUIC_INVALID_BLOCKED_DATA, &Visitor::OnBlockedFrame);
    case STOP_WAITING_FRAME:
      return ParseAndDeliver([&](auto* f) { return ProcessStopWaitingFrame(reader, header, f); },
                             QUIC_INVALID_STOP_WAITING_DATA, &Visitor::OnStopWaitingFrame);
    case PING_FRAME:
      // A ping is its type byte alone, so its parser consumes nothing and cannot fail. The error
      // code is there only to fill the parameter.
      return ParseAndDeliver([](auto*) { return true; }, QUIC_NO_ERROR, &Visitor::OnPingFrame);
  }
  LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE()) << "Illegal frame type: " << static_cast<int>(type);
  RaiseError(QUIC_INVALID_FRAME_DATA, "Illegal frame type.");
  return FrameResult::kError;
}

// The type byte says how long each field is, so the fields can only be read in this order: stream
// id, offset, then data.
bool QuicFramer::ProcessStreamFrame(QuicDataReader* reader, uint8_t type, QuicStreamFrame* frame) {
  frame->fin = type & wire::kStreamFinBit;

  uint64_t stream_id = 0;
  // The code is one less than the length: code 0 reads 1 byte and code 2 reads 3.
  if (!reader->ReadUIntN(&stream_id, (type & wire::kStreamIdCodeMask) + 1)) {
    return Fail("Unable to read stream_id.");
  }
  frame->stream_id = static_cast<QuicStreamId>(stream_id);

  const size_t offset_code = (type & wire::kStreamOffsetCodeMask) >> wire::kStreamOffsetCodeShift;
  // Code 0 means that no offset bytes are present. Other codes are one less than the length, so
  // code 1 reads 2 bytes, code 3 reads 4, and a 1-byte offset cannot be expressed.
  if (!reader->ReadUIntN(&frame->offset, offset_code == 0 ? 0 : offset_code + 1)) {
    return Fail("Unable to read offset.");
  }

  if (type & wire::kStreamHasLengthBit) {
    return reader->ReadStringPiece16(&frame->data) || Fail("Unable to read frame data.");
  }
  // Without a length field the data runs to the end of the packet, so such a frame is necessarily
  // the last one.
  frame->data = reader->ReadRemainingPayload();
  return true;
}

bool QuicFramer::ProcessStopWaitingFrame(QuicDataReader* reader, const QuicPacketHeader& header,
                                         QuicStopWaitingFrame* frame) {
  if (!reader->ReadUInt8(&frame->entropy_hash)) {
    return Fail("Unable to read entropy hash for sent packets.");
  }
  uint64_t delta = 0;
  // The delta is as wide as the packet number in this packet's public header, which is why this
  // parser needs the header. For packet 100, a delta of 5 gives a least unacked of 95.
  if (!reader->ReadUIntN(&delta, header.public_header.packet_number_length)) {
    return Fail("Unable to read least unacked delta.");
  }
  frame->least_unacked = header.packet_number - delta;  // May wrap; the connection validates it.
  return true;
}

bool QuicFramer::ProcessRstStreamFrame(QuicDataReader* reader, QuicRstStreamFrame* frame) {
  if (!reader->ReadUInt32(&frame->stream_id)) return Fail("Unable to read stream_id.");
  if (!reader->ReadUInt64(&frame->byte_offset)) {
    return Fail("Unable to read rst stream sent byte offset.");
  }
  if (!ReadErrorCode(reader, &frame->error_code)) {
    return Fail("Unable to read rst stream error code.");
  }
  // The end marker itself is refused too, as it is a bound and not a code.
  if (frame->error_code >= QUIC_STREAM_LAST_ERROR) return Fail("Invalid rst stream error code.");
  // The details are on the wire only when rst_stream_has_details() says so. Reading them otherwise
  // would swallow the start of the next frame.
  if (rst_stream_has_details() && !ReadText(reader, &frame->error_details)) {
    return Fail("Unable to read rst stream error details.");
  }
  return true;
}

bool QuicFramer::ProcessConnectionCloseFrame(QuicDataReader* reader,
                                             QuicConnectionCloseFrame* frame) {
  if (!ReadErrorCode(reader, &frame->error_code)) {
    return Fail("Unable to read connection close error code.");
  }
  if (frame->error_code >= QUIC_LAST_ERROR) return Fail("Invalid error code.");
  // The text is required here, but may be empty as long as its 16-bit length is present.
  return ReadText(reader, &frame->error_details) ||
         Fail("Unable to read connection close error details.");
}

bool QuicFramer::ProcessGoAwayFrame(QuicDataReader* reader, QuicGoAwayFrame* frame) {
  if (!ReadErrorCode(reader, &frame->error_code)) return Fail("Unable to read go away error code.");
  // Checked before the remaining fields, so a bad code is reported even if the frame is also cut
  // short.
  if (frame->error_code >= QUIC_LAST_ERROR) return Fail("Invalid error code.");
  if (!reader->ReadUInt32(&frame->last_good_stream_id)) {
    return Fail("Unable to read last good stream id.");
  }
  return ReadText(reader, &frame->reason_phrase) || Fail("Unable to read goaway reason.");
}

bool QuicFramer::ProcessWindowUpdateFrame(QuicDataReader* reader, QuicWindowUpdateFrame* frame) {
  if (!reader->ReadUInt32(&frame->stream_id)) return Fail("Unable to read stream_id.");
  return reader->ReadUInt64(&frame->byte_offset) || Fail("Unable to read window byte_offset.");
}

bool QuicFramer::ProcessBlockedFrame(QuicDataReader* reader, QuicBlockedFrame* frame) {
  return reader->ReadUInt32(&frame->stream_id) || Fail("Unable to read stream_id.");
}

}  // namespace net
