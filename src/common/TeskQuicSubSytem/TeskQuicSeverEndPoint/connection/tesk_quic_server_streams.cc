// The session's streams, and the stream node that serves them.

#include <span>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

namespace {

// The client opens the two streams that carry its own frames.
constexpr L1_SOCKET_TYPE kStreamsOpenedByServer[] = {
    CTRL_INDICATION_STREAM, L2_LISTEN_NORMAL_PRI_TYPE, L2_CONTROL_STREAM, L2_LISTEN_DATAGRAM_TYPE,
    PADDING_STREAM,         PROTOCOL_MESSAGE_STREAM};

}  // namespace

void TeskQuicServer::reserveDataStream(uint32_t host_id) {
  if (!engine_->getLumoSocketBase()) return;
  if (!node_) CreateNode(host_id);
  if (IsLayerOne()) {
    // A repeated hello on one session keeps its streams.
    if (session_->ExistStream(CTRL_INDICATION_STREAM)) {
      SERVER_VLOG(1) << "warning: not do LumoNode reset host_id: 0x" << Hex{host_id};
    } else {
      node_->Reset();
    }
  }

  for (const L1_SOCKET_TYPE id : kStreamsOpenedByServer) {
    net::TeskQuicDataStream* stream = node_->GetStreamByStreamId(id);
    // Null when the client has closed the stream already.
    if (!stream) stream = session_->createNewStream(id);
    // A channel may write as soon as it is given its stream, and a failed write closes them all.
    if (closed()) return;
    SERVER_LOG() << "reserved stream_id: " << id << " for ip: " << self_address_.ToString();
    reserved_streams_[id] = stream;
  }
  SetDataStreamAvaliable(true);

  if (!message_transfer_) {
    message_transfer_ = std::make_unique<ProtocolMessageTransfer>(node_);
    message_transfer_->RegisterMessageHandler(this);
  }
  node_->createCtrlIndicationReqSocket(node_, engine_, conn_id_);
}

void TeskQuicServer::CreateNode(uint32_t host_id) {
  lumoSocketBase* registry = engine_->getLumoSocketBase();
  const net::QuicConnection* connection = session_->connection();
  const uint64_t node_id = registry->createSeverLumoNode(
      conn_id_, host_id, connection->self_address(), connection->peer_address());
  SERVER_VLOG(1) << "create node host_id: 0x" << Hex{host_id} << ", node_id: 0x" << Hex{node_id};
  lumo_node_id_ = node_id;
  node_ = registry->getLumoSocketbyQuicConnectionID(conn_id_);
  node_->SetProtocolRunTime(GetMessageLoop());
}

void TeskQuicServer::RemoveNode() {
  if (!node_) return;
  // Off the gateways the node outlives this object.
  if (message_transfer_) message_transfer_->UnregisterMessageHandler(this);
  message_transfer_.reset();
  engine_->getLumoSocketBase()->removeLumoSocketNode(std::exchange(node_, nullptr));
}

void TeskQuicServer::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  lumoSocketBase* registry = engine_->getLumoSocketBase();
  if (!registry) return;
  // That would be the node of an earlier connection with this id, which nobody tells when the
  // stream goes.
  if (!node_ && registry->getLumoSocketbyQuicConnectionID(conn_id_)) return;
  registry->bindLumoSocketDataStream(conn_id_, stream);
}

void TeskQuicServer::OnResetStream(int stream_id) {
  SERVER_VLOG(1) << "OnResetStream message received stream_id: " << stream_id;
  ForgetStream(stream_id);
}

void TeskQuicServer::OnClosedStream(int stream_id) {
  SERVER_VLOG(1) << "OnClosedStream message received stream_id: " << stream_id;
  ForgetStream(stream_id);
}

void TeskQuicServer::ForgetStream(int stream_id) {
  const auto index = static_cast<uint32_t>(stream_id);
  if (index < reserved_streams_.size()) reserved_streams_[index] = nullptr;
  if (node_) node_->OnStreamClosed(stream_id);
}

void TeskQuicServer::OnTryCloseStream(int stream_id) {
  SERVER_VLOG(1) << "OnTryCloseStream message received stream_id: " << stream_id;
  if (!IsLayerTwo()) return;
  SERVER_VLOG(1) << "OnTryCloseStream, push back m_list_closeStream_";
  m_list_closeStream_.Add(stream_id);
}

void TeskQuicServer::TryFindClosingStream() { m_list_closeStream_.Poll(*session_); }

void TeskQuicServer::OnCongestionWindowChange(uint64_t max_bytes_in_flight) {
  SERVER_VLOG(1) << "max_bytes_in_flight: " << max_bytes_in_flight;
  if (node_) node_->OnCongestionWindowChange(max_bytes_in_flight);
}

int TeskQuicServer::writeData(uint64_t /*connection_id*/, uint32_t streamID, const iovec* data,
                              uint32_t iov_count) {
  SERVER_VLOG(3) << "stream_id: " << streamID << " iov_count= " << iov_count;
  CheckRunOnQuicServerThread();

  net::TeskQuicDataStream* stream = nullptr;
  if (IsDataStreamAvaliable()) {
    CHECK(streamID <= L1_SOCKET_RESERVER_STREAM_MAX);
    stream = reserved_streams_[streamID];
  }
  if (!stream) {
    size_t dropped = 0;
    for (const iovec& piece : std::span(data, iov_count)) dropped += piece.iov_len;
    SERVER_VLOG(1) << "warning, send dummy data, count: " << dropped;
    return static_cast<int>(dropped);
  }
  if (streamID != CTRL_INDICATION_STREAM)
    return stream->sendData(data, static_cast<int>(iov_count));

  // Other writers share the stream, so a record is taken whole. While the stream still holds bytes
  // that it could not send, a relayed record waits in its host's list, where the host's bound
  // counts it, rather than in the stream, where nothing would; the stream tells its channel when
  // it has sent them.
  CHECK(iov_count == 1);
  SERVER_VLOG(1) << "control indication, length: " << data->iov_len;
  if (stream->HasBufferedData()) return 0;
  return stream->TrySendOrBufferData(static_cast<const char*>(data->iov_base),
                                     static_cast<int>(data->iov_len));
}
