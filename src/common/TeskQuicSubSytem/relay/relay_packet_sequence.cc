/*
 * Turns received bytes into relay messages. ReadSocket or put_data_in appends buffers to a queue,
 * and doParse takes a header from its front, then copies body bytes into the unfinished message
 * until it is complete and goes to the sink. Header and body may be spread over several buffers,
 * since read_char crosses their borders. The parser relies on total_size_ matching the unread
 * bytes in the queue, so code that adds or consumes bytes must change both together.
 */
#include "common/TeskQuicSubSytem/relay/relay_packet_sequence.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/eintr.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"

namespace RelayPacketFormat {
namespace {

constexpr size_t kReceiveBufferSize = 32'000;
// A longer body is logged at a limited rate but still parsed; the 16-bit length field allows up to
// 65535.
constexpr uint16_t kLargestUsualBody = 2'000;

// Indexed by message type, so the order matters and numbers without an enum constant still need an
// entry.
constexpr const char* kMessageNames[] = {
    "TESK_RELAY_MSG_QUERY_HOST_REQ ",      "TESK_RELAY_MSG_QUERY_HOST_RESP ",
    "TESK_RELAY_MSG_REGI_REQ        ",     "TESK_RELAY_MSG_REGI_RESP       ",
    "TESK_RELAY_MSG_UNREGI_REQ    ",       "TESK_RELAY_MSG_UNREGI_RESP   ",
    "TESK_RELAY_MSG_DATA_STREAM_IND ",     "TESK_RELAY_MSG_DATA_GRAM_IND   ",
    "TESK_RELAY_MSG_ADD_HOST_REQ    ",     "TESK_RELAY_MSG_ADD_HOST_RESP   ",
    "TESK_RELAY_MSG_DEL_HOST_REQ    ",     "TESK_RELAY_MSG_DEL_HOST_RESP   ",
    "TESK_RELAY_MSG_ECHO_REQ        ",     "TESK_RELAY_MSG_ECHO_RESP       ",
    "TESK_RELAY_MSG_L2_PROVISION_REQ",     "TESK_RELAY_MSG_L2_PROVISION_RES",
    "TESK_RELAY_MSG_L1_STATUS_IND   ",     "TESK_RELAY_MSG_SHUTDOWN_REQ    ",
    "TESK_RELAY_MSG_SHUTDOWN_RESP   ",     "TESK_RELAY_MSG_PING            ",
    "TESK_RELAY_MSG_PONG            ",     "TESK_RELAY_MSG_DATA_GRAM_ACK   ",
    "TESK_RELAY_MSG_CONTROL_INDICATIION",  "TESK_RELAY_MSG_RESERVED_23",
    "TESK_RELAY_MSG_RESERVED_24",          "TESK_RELAY_MSG_RESERVED_25",
    "TESK_RELAY_MSG_RESERVED_26",          "TESK_RELAY_MSG_RESERVED_27",
    "TESK_RELAY_MSG_RESERVED_28",          "TESK_RELAY_MSG_RESERVED_29",
    "TESK_RELAY_MSG_RESERVED_30",          "TESK_RELAY_MSG_RESERVED_31",
    "TESK_RELAY_MSG_RESERVED_32",          "TESK_RELAY_MSG_UPDATE_SEND_HOP_REQ",
    "TESK_RELAY_MSG_UPDATE_SEND_HOP_RESP", "TESK_RELAY_MSG_UPDATE_RECV_HOP_REQ",
    "TESK_RELAY_MSG_UPDATE_RECV_HOP_RESP", "TESK_RELAY_MSG_ADD_NEW_KEY_REQ",
    "TESK_RELAY_MSG_ADD_NEW_KEY_RESP",     "TESK_RELAY_MSG_SET_CURRENT_KEY_REQ",
    "TESK_RELAY_MSG_SET_CURRENT_KEY_RESP", "TESK_RELAY_MSG_GW_REGI_REQ",
    "TESK_RELAY_MSG_GW_REGI_RESP",
};
// The last index is 42, so type 45 has no entry and msg_name answers "unknown msg" for it.
static_assert(std::size(kMessageNames) == TESK_RELAY_MSG_GW_REGI_RESP + 1);

}  // namespace

const char* RelayPacketSequence::msg_name(int type) {
  return type >= 0 && type < std::ssize(kMessageNames) ? kMessageNames[type] : "unknown msg";
}

void RelayPacketSequence::put_data_in(std::unique_ptr<iov_node> buffer) {
  total_size_ += buffer->unread().size();
  input_.push_back(std::move(buffer));
}

RelayPacketSequence::ReadResult RelayPacketSequence::ReadSocket(int fd) {
  for (;;) {
    std::unique_ptr<iov_node> buffer = iov_node::Allocate(kReceiveBufferSize);
    const ssize_t received =
        base::RetryOnEintr([&] { return recv(fd, buffer->buffer, kReceiveBufferSize, 0); });
    // What earlier rounds queued stays queued on end of file or error, so complete messages among
    // it can still be parsed.
    if (received == 0) return ReadResult::kEndOfFile;
    if (received < 0) return errno == EAGAIN ? ReadResult::kDrained : ReadResult::kError;
    // Set before put_data_in, which counts the unread bytes.
    buffer->length = received;
    put_data_in(std::move(buffer));
  }
}

void RelayPacketSequence::Reset() {
  input_.clear();
  total_size_ = 0;
  last_packet_.reset();
  last_packet_offset_ = 0;
}

// Copies across buffers and frees those it has used up. With 3 bytes left in the front buffer and
// a count of 4, it takes 3, drops that buffer and takes 1 from the next.
int RelayPacketSequence::read_char(char* destination, int count) {
  int copied = 0;
  while (copied < count && !input_.empty()) {
    iov_node& front = *input_.front();
    const size_t size = front.unread().copy(destination + copied, count - copied);
    front.offset += size;
    total_size_ -= size;
    copied += static_cast<int>(size);
    if (front.offset == front.length) input_.pop_front();
  }
  return copied;
}

int RelayPacketSequence::read_2_ntos(uint16_t& value) {
  const int count = read_2(value);
  CHECK(count == 2) << "read_2_ntos failed";
  value = base::ConvertByteOrder<std::endian::big>(value);
  return count;
}

int RelayPacketSequence::read_4_ntol(uint32_t& value) {
  const int count = read_4(value);
  CHECK(count == 4) << "read_4_ntol failed";
  value = base::ConvertByteOrder<std::endian::big>(value);
  return count;
}

// Needs a whole header in the queue, which doParse checks first. The reads follow the wire order:
// bytes 01 13 00 05 give version 1, type 19 (a ping) and a body of 5. The type is not checked
// against the known ones.
void RelayPacketSequence::StartMessage() {
  RelayHeader header;
  read_1(header.version);
  ReadRaw(header.msg_type);
  read_2_ntos(header.length);
  VLOG(1) << "RelayPacketSequence::doParse head len: " << header.length
          << " msgID:" << msg_name(header.msg_type);
  LOG_IF(INFO, header.length > kLargestUsualBody && WITHIN_LOG_RATE())
      << "warning:RelayPacket Sequence data length overflow:" << header.length;
  last_packet_.emplace(header);
  last_packet_offset_ = 0;
}

bool RelayPacketSequence::doParse(int arg) {
  if (total_size_ == 0) return false;
  if (last_packet_) {
    VLOG(1) << "RelayPacketSequence::doParse last packet not finsiehd,go on: "
            << last_packet_->head().length << " msgID:" << msg_name(last_packet_->head().msg_type)
            << " last_packet_offset_=" << last_packet_offset_;
  } else {
    // A header in part, 1 to 3 bytes, stays queued until the rest comes.
    if (total_size_ < kRelayHeaderSize) return false;
    StartMessage();
  }

  const RelayHeader head = last_packet_->head();
  // The header used up the queue and a body is still due. An empty body goes on, as its message is
  // already complete.
  if (head.length != 0 && total_size_ == 0) return false;
  // For a body of 100 with 60 bytes queued, this call copies 60 and returns true. Once 50 more
  // arrive, the next copies 40 and delivers the message, leaving 10 for the following header.
  const std::span<uint8_t> missing = last_packet_->body().subspan(last_packet_offset_);
  last_packet_offset_ += read_char(reinterpret_cast<char*>(missing.data()), missing.size());
  VLOG(1) << "RelayPacketSequence::doParse check finished or not: " << head.length
          << " msgID:" << msg_name(head.msg_type) << ":" << last_packet_offset_;

  if (last_packet_offset_ == head.length) {
    TcpRelayPacket message = std::move(*last_packet_);
    // A moved-from optional still holds a value, so without this the next call would go on with
    // the old message. It comes before the sink runs, so the parser is between messages by then.
    last_packet_.reset();
    sink_->ProcessAndForwardPacket(&message, arg);
  }
  return true;
}

}  // namespace RelayPacketFormat
