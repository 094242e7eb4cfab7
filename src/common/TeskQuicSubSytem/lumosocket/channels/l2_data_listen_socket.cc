/*
 * Takes layer-2 frames off a stream on a device or app server and, on a gateway, tells the relay
 * when the stream can take more. On the reading side onRead makes the parser on first use, fills
 * it chunk by chunk and then has it parse; when the parser reports busy, the rest is read by a
 * posted ContinueRead. On a gateway onRead just logs an error, and dataSendCanWriteCb posts
 * ResumeRelayData, which names the connection by the id kept from the last stream.
 */
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_listen_socket.h"

#include <utility>

#include "base/bind.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/udp_parser.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"

L2DataListenSocket::L2DataListenSocket(uint64_t /*node_id*/, QuicEngine* engine, int stream_id)
    : stream_id_(stream_id), engine_(engine) {}

L2DataListenSocket::~L2DataListenSocket() = default;

void L2DataListenSocket::setStream(net::TeskQuicDataStream* stream) {
  TakeStream(stream);
  // The id outlasts the stream: neither a null stream nor reset clears it, so a resume that is
  // still posted names the last connection.
  if (stream) connection_id_ = stream->connection_id();
}

void L2DataListenSocket::reset(uint64_t /*connection_id*/) {
  resetStream();
  // The parser object itself stays, so a pointer from GetUdpParser remains good across resets.
  if (parser_) parser_->resetSequence();
}

void L2DataListenSocket::onRead(net::TeskQuicDataStream* stream, int available) {
  VLOG(1) << "L2DataListenSocket::onRead on " << engine_->WorkModeName() << "connection_id = 0x"
          << std::hex << stream->connection_id();
  if (IsGatewayMode(engine_->WorkMode())) {
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << "L2DataListenSocket::onRead workmode error";
    return;
  }
  WarnOfUplinkOnMaster(*stream);
  if (!parser_) {
    parser_ = std::make_unique<udpParser>(stream_id_, engine_, base::MessageLoop::current(),
                                          stream->connection_id());
  }
  VLOG(1) << "L2DataListenSocket::onRead availableCount=" << available;

  // The follow-up is posted, not called, so parseUdpPacket below runs before the next chunks are
  // read, and the weak pointer voids it if the channel is destroyed first.
  if (QueueChunks(*stream)) {
    LOG(INFO) << "warning:L2DataListenSocket read busy and continue read next connection_id = 0x"
              << std::hex << stream->connection_id();
    base::MessageLoop::current()->PostTask(
        FROM_HERE, base::Bind(&L2DataListenSocket::ContinueRead, weak_factory_.GetWeakPtr()));
  }
  if (!GetStream()) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << "warning:parseUdpPacket check stream not found for connection_id = 0x" << std::hex
        << stream->connection_id() << std::dec << " streamId " << stream_id_;
    parser_->resetSequence();
    return;
  }
  parser_->parseUdpPacket();
}

void L2DataListenSocket::WarnOfUplinkOnMaster(const net::TeskQuicDataStream& stream) const {
  if (engine_->WorkMode() != APP_CLIENT_MODE || AppServer_UlSlaveCnt.get() <= 0) return;
  if (stream.GetSession()->connection()->GetConnectionSlaveIndex() != 0) return;
  LOG_IF(INFO, WITHIN_LOG_RATE())
      << "warning:UL L2DataListenSocket::onRead on master slave connection_id = 0x" << std::hex
      << stream.connection_id();
}

// A full chunk may mean that more is waiting, so the loop goes on until a read comes back short:
// with two and a half chunks waiting it reads full, full, half and stops. The busy test follows
// the hand-over, so the chunk just taken from the stream is not lost.
bool L2DataListenSocket::QueueChunks(net::TeskQuicDataStream& stream) {
  constexpr int kChunkSize = RecordSequence::kChunkSize;
  for (int size = kChunkSize; size == kChunkSize;) {
    std::unique_ptr<iov_node> chunk = iov_node::Allocate(kChunkSize);
    const iovec buffer{chunk->buffer, kChunkSize};
    size = stream.readData(&buffer, 1);
    if (size <= 0) break;
    chunk->length = size;
    parser_->put_data_in(std::move(chunk));
    if (parser_->IsParserBusy()) return true;
  }
  return false;
}

// The stream is looked up again because it may have gone since the task was posted; the 0 for
// available is merely logged.
void L2DataListenSocket::ContinueRead() {
  if (GetStream()) onRead(GetStream(), 0);
}

void L2DataListenSocket::dataSendCanWriteCb(uint32_t /*stream_id*/) {
  if (!IsGatewayMode(engine_->WorkMode())) return;
  VLOG(1) << "L2DataListenSocket::dataSendCanWriteCb";
  base::MessageLoop* loop = base::MessageLoop::current();
  if (!loop) {
    LOG(ERROR) << " TeskQuicSocketSystem::forwardRelayDataCanWrite error ,connection_id not found "
                  "connection_id = 0x"
               << std::hex << connection_id_;
    return;
  }
  loop->PostTask(FROM_HERE,
                 base::Bind(&L2DataListenSocket::ResumeRelayData, weak_factory_.GetWeakPtr()));
}

void L2DataListenSocket::ResumeRelayData() {
  engine_->Relay()->GetRelayEvtHandle()->processRelayDataCanWrite(connection_id_,
                                                                  base::MessageLoop::current());
}
