#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"

#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_listen_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/padding_stream.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"

namespace {

template <typename Channel>
Channel* ByPriority(TeskLowSocketPriority priority, const std::unique_ptr<Channel>& stream_data,
                    const std::unique_ptr<Channel>& datagram_data) {
  if (priority == kPriorityStreamData) return stream_data.get();
  if (priority == kPriorityDatagramData) return datagram_data.get();
  CHECK(0 && "unsupport level");
  return nullptr;
}

}  // namespace

lumoSocketNode::lumoSocketNode(QuicEngine* engine, uint64_t node_id, uint64_t connection_id,
                               const net::IPEndPoint& self)
    : connection_id_(connection_id), self_address_(self), node_id_(node_id), engine_(engine) {
  createCtrlIndicationReqSocket(this, engine, connection_id);
  padding_stream_ = std::make_unique<PaddingStream>(connection_id, engine);
  protocol_msg_stream_ = std::make_unique<ProtocolMessageSequence>();
}

lumoSocketNode::lumoSocketNode(QuicEngine* engine, uint64_t connection_id,
                               const net::IPEndPoint& self, const net::IPEndPoint& peer)
    : lumoSocketNode(engine, connection_id, connection_id, self) {
  peer_address_ = peer;
}

lumoSocketNode::~lumoSocketNode() { UnbindAll(); }

void lumoSocketNode::createCtrlIndicationReqSocket(lumoSocketNode* node, QuicEngine* engine,
                                                   uint64_t connection_id) {
  if (ctrl_req_socket_) return;
  ctrl_req_socket_ = std::make_unique<CtrlIndicationHandleDispatch>(node, engine, connection_id);
}

void lumoSocketNode::createL2DataReqSocket(lumoSocketNode* node, QuicEngine* engine) {
  if (data_req_socket_) return;
  data_req_socket_ = std::make_unique<L2DataReqSocket>(node, engine, L2_DATA_NORMAL_PRI_TYPE);
  data_req_socket2_ = std::make_unique<L2DataReqSocket>(node, engine, L2_DATA_DATAGRAM_TYPE);
}

void lumoSocketNode::createL2DataListenSocket(QuicEngine* engine) {
  if (data_listen_socket_) return;
  data_listen_socket_ =
      std::make_unique<L2DataListenSocket>(node_id_, engine, L2_LISTEN_NORMAL_PRI_TYPE);
  data_listen_socket2_ =
      std::make_unique<L2DataListenSocket>(node_id_, engine, L2_LISTEN_DATAGRAM_TYPE);
}

void lumoSocketNode::createL2AppDataSocketDriver(QuicEngine* engine, lumoSocketNode* node) {
  if (socket_driver_ || engine->getLayer() != TESK_LAYER_2) return;
  if (LumoSocketManagerIf* manager = engine->getLumoSocketBase()->GetSocketManager()) {
    socket_driver_ = std::make_unique<TeskL2SocketDriver>(manager, node);
  }
}

void lumoSocketNode::createL2ControlStreamSocket(lumoSocketNode* node, QuicEngine* engine) {
  if (control_stream_socket_ || engine->getLayer() != TESK_LAYER_2) return;
  control_stream_socket_ = std::make_unique<L2ControlStreamSocket>(node, engine, L2_CONTROL_STREAM);
}

L2DataReqSocket* lumoSocketNode::getL2DataReqSocket(TeskLowSocketPriority priority) const {
  return ByPriority(priority, data_req_socket_, data_req_socket2_);
}

L2DataListenSocket* lumoSocketNode::getL2DataListenSocket(TeskLowSocketPriority priority) const {
  return ByPriority(priority, data_listen_socket_, data_listen_socket2_);
}

net::TeskQuicDataStream* lumoSocketNode::FindStream(int stream_id) const {
  const auto it = stream_map_.find(stream_id);
  return it == stream_map_.end() ? nullptr : it->second;
}

net::TeskQuicDataStream* lumoSocketNode::GetStreamByStreamId(int stream_id) const {
  kry::ReaderLock lock(stream_map_lock_);
  return FindStream(stream_id);
}

bool lumoSocketNode::OnOwnLoop() const {
  const base::MessageLoop* loop = GetProtocolRunTime();
  return loop && loop == base::MessageLoop::current();
}

int lumoSocketNode::GetAvailableDataCount(uint32_t stream_id) const {
  if (OnOwnLoop()) {
    net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
    return stream ? stream->GetAvailableDataCount() : 0;
  }
  kry::ReaderLock lock(stream_map_lock_);
  const net::TeskQuicDataStream* stream = FindStream(stream_id);
  return stream ? stream->PublishedAvailableDataCount() : 0;
}

int lumoSocketNode::GetCanWriteBufferSize(uint32_t stream_id) const {
  kry::ReaderLock lock(stream_map_lock_);
  const net::TeskQuicDataStream* stream = FindStream(stream_id);
  if (!stream) return 0;
  return OnOwnLoop() ? stream->GetCanWriteBufferSize() : stream->PublishedCanWriteBufferSize();
}

void lumoSocketNode::bindQuicDataStream(net::TeskQuicDataStream* stream) {
  const int stream_id = stream->id();
  net::TeskQuicDataStream* previous = nullptr;
  {
    kry::WriterLock lock(stream_map_lock_);
    previous = std::exchange(stream_map_[stream_id], stream);
  }
  if (previous) previous->registerTeskQuicDataNotify(nullptr);
  stream->registerTeskQuicDataNotify(this);
  // What the peer opens on a connection with sockets waits for one of them to take it.
  if (socket_driver_) stream->GetSession()->set_peer_streams_wait_for_socket(true);
  HandToChannel(stream_id, stream);
  if (socket_driver_ && IsApplicationStream(stream_id)) socket_driver_->BindSocketStream(stream_id);
}

void lumoSocketNode::HandToChannel(int stream_id, net::TeskQuicDataStream* stream) {
  const auto hand_to = [stream](const auto& channel) {
    if (channel) channel->setStream(stream);
  };
  switch (stream_id) {
    case L2_DATA_NORMAL_PRI_TYPE:
      return hand_to(data_req_socket_);
    case L2_DATA_DATAGRAM_TYPE:
      return hand_to(data_req_socket2_);
    case L2_LISTEN_NORMAL_PRI_TYPE:
      return hand_to(data_listen_socket_);
    case L2_LISTEN_DATAGRAM_TYPE:
      return hand_to(data_listen_socket2_);
    case CTRL_INDICATION_STREAM:
      return ctrl_req_socket_->SetStream(stream);
    case PADDING_STREAM:
      return padding_stream_->SetStream(stream);
  }
}

void lumoSocketNode::dataArrivedCb(int stream_id, int available) {
  net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
  if (!stream) return;
  const auto read_by = [stream, available](const auto& channel) {
    if (channel) channel->onRead(stream, available);
  };
  switch (stream_id) {
    case L2_DATA_NORMAL_PRI_TYPE:
      return read_by(data_req_socket_);
    case L2_DATA_DATAGRAM_TYPE:
      return read_by(data_req_socket2_);
    case L2_LISTEN_NORMAL_PRI_TYPE:
      return read_by(data_listen_socket_);
    case L2_LISTEN_DATAGRAM_TYPE:
      return read_by(data_listen_socket2_);
    case CTRL_INDICATION_STREAM:
      return ctrl_req_socket_->OnRead(stream, available);
    case PADDING_STREAM:
      return padding_stream_->OnRead(stream, available);
    case PROTOCOL_MESSAGE_STREAM:
      return protocol_msg_stream_->OnRead(stream, available);
    case L2_CONTROL_STREAM:
      return read_by(control_stream_socket_);
  }
  if (IsApplicationStream(stream_id)) return read_by(socket_driver_);
  VLOG_IF(0, WITHIN_LOG_RATE()) << "invalid stream Id: " << stream_id;
}

net::TeskQuicSession* lumoSocketNode::GetQuicSession() const {
  kry::ReaderLock lock(stream_map_lock_);
  return stream_map_.empty() ? nullptr : stream_map_.begin()->second->GetSession();
}

net::TeskQuicSession* lumoSocketNode::SessionForNewStream() const {
  net::TeskQuicSession* session = GetQuicSession();
  VLOG_IF(0, !session) << "lumoSocketNode::CreateStream(), warning, session is not available, "
                          "failed to create stream";
  return session;
}

net::TeskQuicDataStream* lumoSocketNode::CreateStream() {
  net::TeskQuicSession* session = SessionForNewStream();
  return session ? session->createNewStream() : nullptr;
}

net::TeskQuicDataStream* lumoSocketNode::CreateStream(uint32_t stream_id) {
  net::TeskQuicSession* session = SessionForNewStream();
  return session ? session->createNewStream(stream_id) : nullptr;
}

int lumoSocketNode::CloseStream(uint32_t stream_id) {
  if (net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id)) stream->CloseStream();
  return 0;
}

void lumoSocketNode::OnStreamClosed(int stream_id) {
  // While the stream is still bound, so that its socket can take the bytes not yet read.
  if (socket_driver_ && IsApplicationStream(stream_id)) socket_driver_->OnCloseStream(stream_id);
  DeleteClosedStream(stream_id);
}

void lumoSocketNode::OnCongestionWindowChange(uint64_t window) {
  if (socket_driver_) socket_driver_->SetCongestionWindow(window);
}

void lumoSocketNode::DeleteClosedStream(int stream_id) {
  net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
  if (!stream) {
    VLOG(1) << "lumoSocketNode::DeleteClosedStream, not bound, stream_id=" << stream_id;
    return;
  }
  net::TeskQuicSession* session = stream->GetSession();
  if (!session->DeleteClosedStream(stream_id)) {
    VLOG(0) << "lumoSocketNode::DeleteClosedStream, no stream deleted, return, stream_id="
            << stream_id;
    // Only an open stream may stay: one that somebody else has unlinked is about to be freed.
    if (session->FindDataStream(stream_id) == stream) return;
  }
  Unbind(stream);
}

void lumoSocketNode::Unbind(net::TeskQuicDataStream* stream) {
  {
    kry::WriterLock lock(stream_map_lock_);
    stream_map_.erase(stream->id());
  }
  stream->registerTeskQuicDataNotify(nullptr);
  stream->registerTeskStreamDataCanWriteNotify(nullptr);
  HandToChannel(stream->id(), nullptr);
}

void lumoSocketNode::UnbindAll() {
  while (!stream_map_.empty()) Unbind(stream_map_.begin()->second);
}

void lumoSocketNode::Reset() {
  LogReset("lumoSocketNode::reset: L");
  UnbindAll();
  ResetChannels();
  LogReset("lumoSocketNode::reset end: L");
}

void lumoSocketNode::reset(const net::IPEndPoint& self, const net::IPEndPoint& peer) {
  self_address_ = self;
  peer_address_ = peer;
  Reset();
}

void lumoSocketNode::ResetChannels() {
  if (data_req_socket_) data_req_socket_->reset();
  if (data_req_socket2_) data_req_socket2_->reset();
  if (data_listen_socket_) data_listen_socket_->reset(connection_id_);
  if (data_listen_socket2_) data_listen_socket2_->reset(connection_id_);
  ctrl_req_socket_->Reset();
  if (control_stream_socket_) control_stream_socket_->Reset();
  padding_stream_->Reset();
  protocol_msg_stream_->Reset();
  if (socket_driver_) socket_driver_->Reset();
}

void lumoSocketNode::LogReset(const char* stage) const {
  VLOG(0) << stage << engine_->getLayer() << " on " << engine_->WorkModeName()
          << " connection_id = 0x" << std::hex << connection_id_;
}
