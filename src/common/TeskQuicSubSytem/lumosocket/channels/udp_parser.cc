#include "common/TeskQuicSubSytem/lumosocket/channels/udp_parser.h"

#include <algorithm>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/quic_engine.h"

void L2DataListenUdpProcess::ProcessAndForwardPacket(const L2Frame& frame) {
  auto packet = std::make_unique<udpPacket>();
  std::ranges::copy(base::AsChars(frame.bytes), packet->frame());
  packet->data = packet->buffer();
  packet->length = static_cast<uint32_t>(frame.packet().size());
  packet->total_length = static_cast<uint16_t>(frame.bytes.size());
  packet->sequence = frame.sequence;
  packet->progress = packet->length;
  packets_.push_back(std::move(packet));
}

L2PacketList L2DataListenUdpProcess::TakePackets() { return std::exchange(packets_, {}); }

udpParser::udpParser(int stream_id, QuicEngine* engine, base::MessageLoop* layer1_loop,
                     uint64_t connection_id)
    : engine_(engine),
      layer1_loop_(layer1_loop),
      sequence_(engine, &collector_, stream_id, connection_id) {}

udpParser::~udpParser() { resetSequence(); }

bool udpParser::put_data_in(std::unique_ptr<iov_node> chunk) {
  if (!ring_.push(chunk.get())) {
    LOG(WARNING) << "warning: udpParser::put_data_in, buffer overflow";
    return false;
  }
  chunk.release();
  return true;
}

std::unique_ptr<iov_node> udpParser::TakeChunk() {
  iov_node* chunk = nullptr;
  ring_.pop(chunk);
  return std::unique_ptr<iov_node>(chunk);
}

void udpParser::resetSequence() {
  while (TakeChunk()) {
  }
  sequence_.Reset();
}

void udpParser::parseUdpPacket() {
  if (const long count = ring_.count(); count > most_chunks_) {
    LOG(INFO) << "WorkMode=" << engine_->WorkModeName() << " Buffer extends from " << most_chunks_
              << " to " << count;
    most_chunks_ = count;
  }
  while (doParseUdpPacket()) {
  }
}

bool udpParser::doParseUdpPacket() {
  sequence_.BeginArrival();
  int moved = 0;
  for (; moved < kWorkWaterMark && !ring_.is_empty(); ++moved) {
    sequence_.put_data_in(base::AsBytes(TakeChunk()->unread()));
  }
  NotifyUdpDataIn(collector_.TakePackets());
  return moved == kWorkWaterMark;
}

void udpParser::NotifyUdpDataIn(L2PacketList packets) {
  VLOG(1) << "udpParser::NotifyUdpDataIn on" << engine_->WorkModeName();
  CHECK(base::MessageLoop::current() == layer1_loop_);
  L2PacketPortIf* port = engine_->getLumoSocketBase()->GetL2PacketPort();
  if (!port) {
    // A peer can also write frames into a layer-2 connection, which has nothing above it.
    LOG_IF(WARNING, WITHIN_LOG_RATE()) << "udpParser::NotifyUdpDataIn no packet port, drop frames";
    return;
  }
  port->parsedUdpIn(std::move(packets));
}
