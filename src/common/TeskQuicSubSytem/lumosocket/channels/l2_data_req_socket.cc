/*
 * Frames packets and writes them to a stream on the client side, and on a gateway reads such
 * frames and passes them towards the relay. A sender holds at most one unfinished frame in
 * unsent_; until its rest is gone write refuses new packets, and dataSendCanWriteCb first sends
 * that rest and then wakes the port. On a gateway onRead feeds sequence_, which was built with
 * process_ as its receiver, but not before forwarding_ is set and while the relay link has room.
 */
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_udp_process.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"

namespace {

constexpr int kBlocked = -1;

iovec PieceOf(base::ByteSpan bytes) { return {const_cast<uint8_t*>(bytes.data()), bytes.size()}; }

}  // namespace

// A back gateway forwards from the start, while a front gateway waits for EnabledSendDataToRelay.
// The header must declare process_ before sequence_, because members are built in that order and
// sequence_ takes the pointer.
L2DataReqSocket::L2DataReqSocket(lumoSocketNode* node, QuicEngine* engine, int stream_id)
    : stream_id_(stream_id),
      node_(node),
      engine_(engine),
      forwarding_(engine->WorkMode() == BACK_GATEWAY_MODE),
      process_(std::make_unique<L2DataUdpProcess>(engine, stream_id, node->getQuicConnectionId())),
      sequence_(std::make_unique<udpSequence>(engine, process_.get(), stream_id,
                                              node->getQuicConnectionId())) {}

L2DataReqSocket::~L2DataReqSocket() = default;

void L2DataReqSocket::setStream(net::TeskQuicDataStream* stream) {
  TakeStream(stream);
  if (!stream || !port_) return;
  // A fresh stream has never been blocked, so it would not call by itself.
  base::MessageLoop::current()->PostTask(
      FROM_HERE,
      base::Bind(&L2DataReqSocket::dataSendCanWriteCb, weak_factory_.GetWeakPtr(), stream_id_));
}

// A front gateway has to be enabled again after this; a back gateway goes on forwarding. The held
// rest is dropped because it would begin the next stream in mid-frame, while port_ and
// next_sequence_ survive, so numbering continues on the new stream.
void L2DataReqSocket::reset() {
  if (engine_->WorkMode() == FRONT_GATEWAY_MODE) forwarding_ = false;
  resetStream();
  sequence_->Reset();
  unsent_ = std::vector<uint8_t>();
}

int L2DataReqSocket::write(L2PacketPortIf* port, uint64_t connection_id, int /*fd*/,
                           const char* packet, int length) {
  LOG_IF(ERROR, !GetStream() && WITHIN_LOG_RATE())
      << " error: stream is not created ,connection_id = 0x" << std::hex << connection_id
      << " slave index: " << HOST_ID_SLAVE_INDEX(HostIdInConnectionId(connection_id));
  // Stored before the refusal below, so that a caller turned away with -1 is the one that gets
  // woken.
  port_ = port;
  if (!unsent_.empty()) {
    VLOG(1) << "L2DataReqSocket::write packet is blocked";
    return kBlocked;
  }
  if (!L2FrameHeader::CanCarry(length)) {
    // The receiver would discard its neighbours with it.
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << "L2DataReqSocket::write drop packet of length " << length;
    // Reported as taken, so the caller does not offer it again; no sequence number is spent on it.
    return length;
  }

  const L2FrameHeader header{.frame_length = static_cast<uint16_t>(L2FrameHeader::kSize + length),
                             .sequence = next_sequence_++};
  const auto header_bytes = header.Encode();
  const base::ByteSpan packet_bytes = base::AsBytes(packet, length);
  const iovec pieces[] = {PieceOf(header_bytes), PieceOf(packet_bytes)};
  // Tells two cases apart afterwards: without a stream from the outset the whole frame is held for
  // the next one, but if the stream went away during the send the rest is dropped.
  const bool had_stream = GetStream() != nullptr;
  const size_t sent = Offer(pieces);
  DumpSentFrame(packet_bytes, header.sequence);

  // If the send ended the stream, its successor must not start in the middle of a frame.
  const bool stream_ended = had_stream && !GetStream();
  if (sent < header.frame_length && !stream_ended) HoldUnsent(pieces, sent);
  return length;
}

size_t L2DataReqSocket::Offer(std::span<const iovec> pieces) {
  if (!GetStream()) return 0;
  // An error from the stream counts as nothing taken, so the frame is held like one that was
  // blocked.
  return std::max(GetStream()->sendData(pieces.data(), static_cast<int>(pieces.size())), 0);
}

// Expects unsent_ to be empty, since it appends. With pieces of 8 and 100 bytes and 20 sent, the
// first piece is skipped whole, 12 remain to skip, and the last 88 bytes of the second are kept.
void L2DataReqSocket::HoldUnsent(std::span<const iovec> pieces, size_t sent) {
  for (const iovec& piece : pieces) {
    const base::ByteSpan bytes = base::AsBytes(piece.iov_base, piece.iov_len);
    const size_t skipped = std::min(sent, bytes.size());
    unsent_.insert(unsent_.end(), bytes.begin() + skipped, bytes.end());
    sent -= skipped;
  }
  VLOG(1) << "L2DataReqSocket::write packet on stream buffer queue,wait send result notify "
          << engine_->WorkModeName() << " ,pending " << unsent_.size();
}

void L2DataReqSocket::dataSendCanWriteCb(uint32_t /*stream_id*/) {
  if (GetStream() && !unsent_.empty()) SendHeldFrame();
  // The state is tested anew because SendHeldFrame may have lost the stream or been blocked again;
  // the port is woken when a new frame could really be offered.
  if (!GetStream() || !unsent_.empty() || !port_) return;
  port_->ProtocolNotifyLayerOneCanWrite(
      GetStream()->GetSession()->connection()->GetConnectionSlaveIndex());
}

void L2DataReqSocket::SendHeldFrame() {
  // The send may end the stream and reset this channel, which must not free the bytes under it.
  std::vector<uint8_t> held = std::exchange(unsent_, {});
  const iovec pieces[] = {PieceOf(held)};
  const size_t sent = Offer(pieces);
  if (sent < held.size() && GetStream()) return HoldUnsent(pieces, sent);
  VLOG(1) << "L2DataReqSocket::write blocked is release";
}

void L2DataReqSocket::DumpSentFrame(base::ByteSpan packet, uint32_t sequence) const {
  if (!DumpAllL2Data.get()) return;
  LOG(INFO) << "\t\t\t L2Packet L2(send): connection_id = 0x\t" << std::hex
            << ParseL2ConnectionId(packet).value_or(0) << std::dec << "\t seq:" << sequence
            << " \tStream:" << stream_id_ << "\t len:" << L2FrameHeader::kSize + packet.size()
            << " " << engine_->WorkModeName() << " \t L1: connection_id "
            << node_->getQuicConnectionId();
}

void L2DataReqSocket::EnabledSendDataToRelay() {
  forwarding_ = true;
  // Frames that came earlier were left unread in the stream, so they are fetched now instead of
  // waiting for further data to arrive.
  if (GetStream()) onRead(GetStream(), 0);
}

uint64_t L2DataReqSocket::forged_frames() const { return process_->forged_frames(); }

void L2DataReqSocket::onRead(net::TeskQuicDataStream* stream, int /*available*/) {
  if (!IsGatewayMode(engine_->WorkMode())) {
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << "L2DataReqSocket::onRead source error";
    return;
  }
  if (!forwarding_) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << "warning: onRead hasn't register relay and give up to read quic data,connection_id = 0x"
        << std::hex << node_->getQuicConnectionId();
    return;
  }
  // Left in the stream, the frames keep its window shut, which holds the client back. The
  // connection's window is given back what they take, so that the other streams go on.
  if (relay_wait_.Waits(engine_)) {
    stream->CreditConnectionWithUnread();
    return;
  }
  sequence_->ReadInPlaceFrom(*stream);
}

void L2DataReqSocket::OnRelayRoom() {
  // The stream may have gone, or a reset may have withdrawn forwarding, while the relay was short
  // of room.
  if (forwarding_ && GetStream()) onRead(GetStream(), 0);
}
