#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_manager_if.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

namespace {

constexpr size_t kReservedSize = 2;
constexpr net::IPEndPoint kNoProxy(net::IPAddressNumber{0, 0, 0, 0}, 0);

bool IsIPv4(const net::IPEndPoint& endpoint) {
  return endpoint.address().size() == net::kIPv4AddressSize;
}

int FailWithProtocolError() {
  errno = EPROTO;
  return -1;
}

// Nothing for a bad header.
std::optional<AppSocketConnectInfo> ParseRecord(base::ByteSpan record) {
  base::LittleEndianReader reader(record);
  uint32_t type = 0;
  uint16_t len = 0;
  base::ByteSpan body;
  if (!reader.Read(type) || !reader.Read(len) || !reader.Skip(kReservedSize) ||
      type != L2ControlStreamSocket::CONNECT_REQUEST || len != ConnectInfoHelper::kSize ||
      !reader.ReadSpan(len, body)) {
    return std::nullopt;
  }
  ConnectInfoHelper helper;
  std::ranges::copy(body, helper.bytes.begin());
  AppSocketConnectInfo request;
  helper.to(request);
  return request;
}

}  // namespace

bool ConnectInfoHelper::from(const AppSocketConnectInfo& request) {
  if (!IsIPv4(request.source) || !IsIPv4(request.destination)) return false;
  const net::IPEndPoint& proxy = IsIPv4(request.proxy) ? request.proxy : kNoProxy;
  base::BigEndianWriter(bytes)
      .Write<uint32_t>(request.protocol)
      .Write<uint64_t>(request.connection_id)
      .Write<uint32_t>(request.stream_id)
      .WriteBytes(request.source.address())
      .WriteBytes(request.destination.address())
      .Write<uint16_t>(request.source.port())
      .Write<uint16_t>(request.destination.port())
      .WriteBytes(proxy.address())
      .Write<uint16_t>(proxy.port())
      .WriteZeros(kReservedSize);
  return true;
}

void ConnectInfoHelper::to(AppSocketConnectInfo& request) const {
  base::BigEndianReader reader(bytes);
  base::ByteSpan source, destination, proxy;
  uint16_t source_port = 0, destination_port = 0, proxy_port = 0;
  const bool fits = reader.Read(request.protocol) && reader.Read(request.connection_id) &&
                    reader.Read(request.stream_id) &&
                    reader.ReadSpan(net::kIPv4AddressSize, source) &&
                    reader.ReadSpan(net::kIPv4AddressSize, destination) &&
                    reader.Read(source_port) && reader.Read(destination_port) &&
                    reader.ReadSpan(net::kIPv4AddressSize, proxy) && reader.Read(proxy_port);
  CHECK(fits);
  request.source = {net::IPAddressNumber(source), source_port};
  request.destination = {net::IPAddressNumber(destination), destination_port};
  request.proxy = {net::IPAddressNumber(proxy), proxy_port};
}

L2ControlStreamSocket::L2ControlStreamSocket(lumoSocketNode* node, QuicEngine* engine,
                                             int stream_id)
    : node_(node),
      stream_id_(stream_id),
      socket_manager_(engine->getLumoSocketBase()->GetSocketManager()) {}

int L2ControlStreamSocket::write(const AppSocketConnectInfo& request) {
  VLOG(1) << "L2ControlStreamSocket::write";
  net::TeskQuicDataStream* stream = node_->GetStreamByStreamId(stream_id_);
  if (!stream) {
    LOG(INFO) << "write, stream is not available, id=" << stream_id_;
    return FailWithProtocolError();
  }
  ConnectInfoHelper body;
  if (!body.from(request)) return FailWithProtocolError();

  Record record;
  base::LittleEndianWriter(record)
      .Write<uint32_t>(CONNECT_REQUEST)
      .Write<uint16_t>(ConnectInfoHelper::kSize)
      .WriteZeros(kReservedSize)
      .WriteBytes(body.bytes);
  stream->TrySendOrBufferData(base::AsChars(record).data(), kRecordSize);
  VLOG(1) << "L2ControlStreamSocket::write end ";
  return kRecordSize;
}

void L2ControlStreamSocket::onRead(net::TeskQuicDataStream* stream, int available) {
  while (available > 0) {
    const iovec room{record_.data() + received_, kRecordSize - received_};
    const int size = stream->readData(&room, 1);
    if (size <= 0) return;
    available -= size;
    received_ += size;
    if (received_ < kRecordSize) continue;
    received_ = 0;
    OnRecord(record_);
  }
}

void L2ControlStreamSocket::OnRecord(const Record& record) {
  const std::optional<AppSocketConnectInfo> request = ParseRecord(record);
  // A record of another connection could reset another host's socket, and one of a fixed stream
  // would attach a socket to a channel.
  if (!request || request->connection_id != node_->getQuicConnectionId() ||
      !IsApplicationStream(request->stream_id)) {
    LOG_IF(ERROR, WITHIN_LOG_RATE())
        << "L2ControlStreamSocket::onRead drop invalid connect record ("
        << (request ? request->to_string() : "bad header") << "), connection_id = 0x" << std::hex
        << node_->getQuicConnectionId();
    return;
  }
  if (!socket_manager_) return;
  socket_manager_->AddSocketConnectionCtrlInfor(node_,
                                                std::make_shared<AppSocketConnectInfo>(*request));
  if (request->protocol == net::kDatagramProtocol) {
    socket_manager_->OnSocketDataAvailable(node_, request->stream_id);
  }
}
