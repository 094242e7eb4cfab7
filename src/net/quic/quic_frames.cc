/*
 * Copies, views and prints frames. A QuicFrame is a type with a pointer to a frame that lives
 * elsewhere, while an OwnedQuicFrame is a variant that contains the frame. CopyFrame goes from the
 * first to the second, and AsFrame goes back without copying. Printing a QuicFrame switches on its
 * type and passes the content to the printer of that frame.
 */
#include "net/quic/quic_frames.h"

#include <ostream>

#include "base/log_escape.h"
#include "base/logging.h"
#include "net/quic/quic_utils.h"

namespace net {

// The copy does not depend on the frames that the argument points to, except as Duplicate()
// decides for stream data. The pointer matching the type must not be null.
OwnedQuicFrame CopyFrame(const QuicFrame& frame) {
  switch (frame.type) {
    case PADDING_FRAME:
      // Padding, ping and MTU discovery frames are built afresh; nothing is read through the
      // pointer.
      return QuicPaddingFrame();
    case RST_STREAM_FRAME:
      return *frame.rst_stream_frame;
    case CONNECTION_CLOSE_FRAME:
      return *frame.connection_close_frame;
    case GOAWAY_FRAME:
      return *frame.goaway_frame;
    case WINDOW_UPDATE_FRAME:
      return *frame.window_update_frame;
    case BLOCKED_FRAME:
      return *frame.blocked_frame;
    case STOP_WAITING_FRAME:
      return *frame.stop_waiting_frame;
    case PING_FRAME:
      return QuicPingFrame();
    case STREAM_FRAME:
      return frame.stream_frame->Duplicate();
    case ACK_FRAME:
      return *frame.ack_frame;
    case MTU_DISCOVERY_FRAME:
      return QuicMtuDiscoveryFrame();
    // Listed, with no default case, so that a compiler can warn when a new frame type is not
    // handled. A value outside the enumeration also ends up at the check below.
    case NUM_FRAME_TYPES:
      break;
  }
  // What is copied is owned, and a frame of no type could not be released.
  CHECK(false) << "Cannot delete type: " << frame.type;
  return {};
}

// The result points into the variant. It is valid only while `owned` lives and is not given
// another frame.
QuicFrame AsFrame(const OwnedQuicFrame& owned) {
  return std::visit([](const auto& frame) { return QuicFrame(&frame); }, owned);
}

std::ostream& operator<<(std::ostream& os, const QuicFrame& frame) {
  switch (frame.type) {
    case PADDING_FRAME:
      return os << "type { PADDING_FRAME } ";
    case RST_STREAM_FRAME:
      return os << "type { RST_STREAM_FRAME } " << *frame.rst_stream_frame;
    case CONNECTION_CLOSE_FRAME:
      return os << "type { CONNECTION_CLOSE_FRAME } " << *frame.connection_close_frame;
    case GOAWAY_FRAME:
      return os << "type { GOAWAY_FRAME } " << *frame.goaway_frame;
    case WINDOW_UPDATE_FRAME:
      return os << "type { WINDOW_UPDATE_FRAME } " << *frame.window_update_frame;
    case BLOCKED_FRAME:
      return os << "type { BLOCKED_FRAME } " << *frame.blocked_frame;
    case STOP_WAITING_FRAME:
      return os << "type { STOP_WAITING_FRAME } " << *frame.stop_waiting_frame;
    case PING_FRAME:
      return os << "type { PING_FRAME } ";
    case STREAM_FRAME:
      return os << "type { STREAM_FRAME } " << *frame.stream_frame;
    case ACK_FRAME:
      return os << "type { ACK_FRAME } " << *frame.ack_frame;
    case MTU_DISCOVERY_FRAME:
      return os << "type { MTU_DISCOVERY_FRAME } ";
    case NUM_FRAME_TYPES:
      break;
  }
  // Unlike CopyFrame, printing survives an unknown type: it logs the number and adds nothing to
  // the stream.
  LOG(ERROR) << "Unknown frame type: " << frame.type;
  return os;
}

// The payload can be binary, so it is printed as a hex and ASCII dump and not as raw text.
std::ostream& operator<<(std::ostream& os, const QuicStreamFrame& frame) {
  return os << "stream_id { " << frame.stream_id << " } fin { " << frame.fin << " } offset { "
            << frame.offset << " } data { " << QuicUtils::StringToHexASCIIDump(frame.data)
            << " }\n";
}

std::ostream& operator<<(std::ostream& os, const QuicAckFrame& frame) {
  // The cast makes the hash print as a number, even where its type is as small as a character.
  os << "entropy_hash: " << static_cast<int>(frame.entropy_hash)
     << " largest_observed: " << frame.largest_observed
     << " delta_time_largest_observed: " << frame.delta_time_largest_observed.ToMicroseconds()
     << " missing_packets: [ " << frame.missing_packets << " ] is_truncated: " << frame.is_truncated
     << " revived_packets: [ ";
  for (QuicPacketNumber packet_number : frame.revived_packets) os << packet_number << " ";
  os << " ] received_packets: [ ";
  // Each entry pairs a packet number with its time, printed as "7 at " and the time's debugging
  // value.
  for (const auto& [packet_number, time] : frame.received_packets) {
    os << packet_number << " at " << time.ToDebuggingValue() << " ";
  }
  return os << " ]";
}

// Like the ack printer, this ends without a newline; the printers of the other frames with content
// end their line themselves.
std::ostream& operator<<(std::ostream& os, const QuicStopWaitingFrame& frame) {
  return os << "entropy_hash: " << static_cast<int>(frame.entropy_hash)
            << " least_unacked: " << frame.least_unacked;
}

std::ostream& operator<<(std::ostream& os, const QuicRstStreamFrame& frame) {
  // The free text goes through base::Escaped so that its characters cannot disturb the log line.
  // The close and go-away printers do the same with theirs.
  return os << "stream_id { " << frame.stream_id << " } error_code { " << frame.error_code
            << " } error_details { " << base::Escaped{frame.error_details} << " }\n";
}

std::ostream& operator<<(std::ostream& os, const QuicConnectionCloseFrame& frame) {
  return os << "error_code { " << frame.error_code << " } error_details { "
            << base::Escaped{frame.error_details} << " }\n";
}

std::ostream& operator<<(std::ostream& os, const QuicGoAwayFrame& frame) {
  return os << "error_code { " << frame.error_code << " } last_good_stream_id { "
            << frame.last_good_stream_id << " } reason_phrase { "
            << base::Escaped{frame.reason_phrase} << " }\n";
}

std::ostream& operator<<(std::ostream& os, const QuicWindowUpdateFrame& frame) {
  // The offset is printed as the frame holds it, with no relation to an earlier window.
  return os << "stream_id { " << frame.stream_id << " } byte_offset { " << frame.byte_offset
            << " }\n";
}

std::ostream& operator<<(std::ostream& os, const QuicBlockedFrame& frame) {
  return os << "stream_id { " << frame.stream_id << " }\n";
}

}  // namespace net
