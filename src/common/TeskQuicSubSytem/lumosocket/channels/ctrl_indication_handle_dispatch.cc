#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"

#include <algorithm>
#include <array>

#include "base/bind.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_ind_packet_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

using L1Socket::PacketParseData;

namespace {

constexpr struct {
  TESK_CONTROL_INDICATION_TYPE type;
  const char* name;
} kTypeNames[] = {
    {TESK_CONTROL_IND_AUTH_L2_REQ, "TESK_CONTROL_IND_AUTH_L2_REQ/TESK_CONTROL_IND_AUTH_L2_RESP"},
    {TESK_CONTROL_IND_HOST_PROHIBITED, "TESK_CONTROL_IND_HOST_PROHIBITED"},
    {TESK_CONTROL_ADD_MULTIHOST_REQ, "TESK_CONTROL_ADD_MULTIHOST_REQ"},
    {TESK_CONTROL_ADD_MULTIHOST_RSP, "TESK_CONTROL_ADD_MULTIHOST_RSP"},
    {TESK_CONTROL_IND_DEVICE_INFO_REQ, "TESK_CONTROL_IND_DEVICE_INFO_REQ"},
    {TESK_CONTROL_IND_DEVICE_INFO_RESP, "TESK_CONTROL_IND_DEVICE_INFO_RESP"},
    {TESK_CONTROL_IND_AUTH_L2_CONNECTION, "TESK_CONTROL_IND_AUTH_L2_CONNECTION"},
    {TESK_CONTROL_IND_APPSERVER_L2_RESTART, "TESK_CONTROL_IND_APPSERVER_L2_RESTART"},
    {TESK_CONTROL_IND_APPSERVER_KEEP_ALIVE, "TESK_CONTROL_IND_APPSERVER_KEEP_ALIVE"},
    {TESK_CONTROL_IND_STOP_L1_BYPASS, "TESK_CONTROL_IND_STOP_L1_BYPASS"},
    {TESK_CONTROL_IND_RELAY_NOTIFY_MSG, "TESK_CONTROL_IND_RELAY_NOTIFY_MSG"},
    {TESK_CONTROL_IND_USER_AUTH_L2_REQ,
     "TESK_CONTROL_IND_USER_AUTH_L2_REQ/TESK_CONTROL_IND_USER_AUTH_L2_RESP"},
};

base::ByteSpan DataOf(const PacketParseData& record) {
  return base::AsBytes(record.user_data, record.user_data_len);
}

// Surplus bytes are ignored, and missing ones count as zero.
CLIENT_L1_ADD_MULTI_HOST_REQ ParseAddMultiHostRequest(base::ByteSpan data) {
  CLIENT_L1_ADD_MULTI_HOST_REQ request;
  std::array<uint8_t, sizeof(request)> padded{};
  std::copy_n(data.begin(), std::min(data.size(), padded.size()), padded.begin());
  base::LittleEndianReader reader(padded);
  CHECK(reader.Read(request.MasterHostId) && reader.Read(request.SlaveCount));
  std::ranges::copy(reader.rest(), request.Direction);
  return request;
}

// Of what a host writes on its control stream at a gateway, what goes on to the relay: notify
// messages, and indications for other hosts that carry data. The rest stays at the gateway.
bool GoesToRelay(const PacketParseData& record) {
  switch (record.indication) {
    case TESK_CONTROL_ADD_MULTIHOST_REQ:
      return false;
    case TESK_CONTROL_IND_RELAY_NOTIFY_MSG:
      return true;
    default:
      return record.user_data_len != 0;
  }
}

}  // namespace

CtrlIndicationHandleDispatch::CtrlIndicationHandleDispatch(lumoSocketNode* node, QuicEngine* engine,
                                                           uint64_t /*connection_id*/)
    : node_(node),
      engine_(engine),
      sequence_(std::make_unique<L1Socket::CtrlIndPacketSequence>(this)) {}

CtrlIndicationHandleDispatch::~CtrlIndicationHandleDispatch() = default;

const char* CtrlIndicationHandleDispatch::GetTypeNameStr(int type) {
  for (const auto& row : kTypeNames) {
    if (row.type == type) return row.name;
  }
  return "NULL";
}

const char* CtrlIndicationHandleDispatch::WorkModeName() const { return engine_->WorkModeName(); }

uint64_t CtrlIndicationHandleDispatch::connection_id() const {
  return node_->getQuicConnectionId();
}

void CtrlIndicationHandleDispatch::RegisterIndicationHandle(TESK_CONTROL_INDICATION_TYPE type,
                                                            CtrlIndicationHandle* handle) {
  LOG_IF(INFO, FindHandle(type))
      << " accessLog Indication:CtrlIndicationHandleDispatch::RegisterIndicationHandle warning "
         ",indication "
      << int{type} << " has reigistered on " << WorkModeName();
  kry::WriterLock lock(handles_lock_);
  handles_[type] = handle;
}

CtrlIndicationHandle* CtrlIndicationHandleDispatch::FindHandle(uint8_t type) const {
  kry::ReaderLock lock(handles_lock_);
  const auto it = handles_.find(type);
  return it == handles_.end() ? nullptr : it->second;
}

void CtrlIndicationHandleDispatch::SendCtrlToPeer(uint32_t host_id, uint32_t target_host_id,
                                                  TESK_CONTROL_INDICATION_TYPE type,
                                                  const void* data, size_t length) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << " accessLog Indication:SendCtrlIndication ready to send on:"
                                  << WorkModeName() << std::hex << " host_id: 0x" << host_id
                                  << " target host_id: 0x" << target_host_id << std::dec
                                  << " type= " << GetTypeNameStr(type) << " datalen=" << length;
  if (!GetStream()) {
    LOG(WARNING) << "accessLog Indication warning: lumoSocketNode::SendCtrlIndication ready to "
                    "send on:"
                 << WorkModeName() << std::hex << " host_id: 0x" << host_id << "target host_id: 0x"
                 << target_host_id << std::dec << " type=" << int{type} << " datalen=" << length;
    return;
  }
  if (length > kMaxCtrlIndicationData) {
    LOG(ERROR) << "accessLog Indication error: too long to send, type=" << int{type}
               << " datalen=" << length;
    return;
  }
  const std::vector<uint8_t> record = EncodeCtrlIndication(
      {.target_host_id = target_host_id, .host_id = host_id}, type, base::AsBytes(data, length));
  GetStream()->TrySendOrBufferData(base::AsChars(record).data(), static_cast<int>(record.size()));
}

void CtrlIndicationHandleDispatch::dataSendCanWriteCb(uint32_t /*stream_id*/) {
  if (!IsGatewayMode(engine_->WorkMode())) return;
  base::MessageLoop::current()->PostTask(
      FROM_HERE,
      base::Bind(&CtrlIndicationHandleDispatch::ResumeRelayData, weak_factory_.GetWeakPtr()));
}

// The stream has sent what it held: relayed records may follow, and so may the next add-multi-host
// request, whose answer now has room.
void CtrlIndicationHandleDispatch::ResumeRelayData() {
  engine_->Relay()->GetRelayEvtHandle()->processRelayDataCanWrite(connection_id(),
                                                                  base::MessageLoop::current());
  if (GetStream() && !WaitsForServerEndpoint()) OnRead(GetStream(), 0);
}

// A gateway's handlers never touch the stream, so it reads in place, which lets a record wait
// there.
void CtrlIndicationHandleDispatch::OnRead(net::TeskQuicDataStream* stream, int /*available*/) {
  if (!IsGatewayMode(engine_->WorkMode())) return sequence_->ReadFrom(*stream);
  sequence_->ReadInPlaceFrom(*stream);
  // Left in the stream, the records would keep the connection's window shut for its other streams.
  if (relay_wait_.waiting() || WaitsForServerEndpoint()) stream->CreditConnectionWithUnread();
}

bool CtrlIndicationHandleDispatch::HoldsBack(const PacketParseData& record) {
  if (!IsGatewayMode(engine_->WorkMode())) return false;
  if (record.indication == TESK_CONTROL_ADD_MULTIHOST_REQ) return WaitsForServerEndpoint();
  return GoesToRelay(record) && relay_wait_.Waits(engine_);
}

// Each request costs the endpoint's dispatch loop a task and this stream an answer, and a device
// that reads nothing would make both pile up.
bool CtrlIndicationHandleDispatch::WaitsForServerEndpoint() const {
  return add_multi_host_pending_ || (GetStream() && GetStream()->HasBufferedData());
}

void CtrlIndicationHandleDispatch::OnAddMultiHostHandled() {
  add_multi_host_pending_ = false;
  if (GetStream()) OnRead(GetStream(), 0);
}

void CtrlIndicationHandleDispatch::OnRelayRoom() {
  if (GetStream()) OnRead(GetStream(), 0);
}

void CtrlIndicationHandleDispatch::Reset() {
  sequence_->Reset();
  resetStream();
}

void CtrlIndicationHandleDispatch::OnPacket(const PacketParseData& record) {
  if (IsGatewayMode(engine_->WorkMode())) {
    OnPacketOnGateWay(record);
  } else {
    OnPacketOnClientEndPoint(record);
  }
}

void CtrlIndicationHandleDispatch::OnPacketOnGateWay(const PacketParseData& record) {
  LogReceived(record, " target_host_id: 0x");
  if (!CheckSender(record.host_id, record.indication)) return;
  switch (record.indication) {
    case TESK_CONTROL_ADD_MULTIHOST_REQ:
      return OnAddMultiHostRequest(DataOf(record));
    case TESK_CONTROL_IND_RELAY_NOTIFY_MSG:
      return OnRelayNotify(DataOf(record));
    default:
      return ForwardToRelay(record);
  }
}

bool CtrlIndicationHandleDispatch::CheckSender(uint32_t host_id, uint8_t type) const {
  const uint32_t verified = HostIdOfConnection(connection_id(), engine_->WorkMode());
  if (MasterHostIdOf(host_id) == MasterHostIdOf(verified)) return true;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "accessLog Indication: drop indication=" << GetTypeNameStr(type) << std::hex
      << " that names another sender, host_id: 0x" << host_id << " connection_id = 0x"
      << connection_id();
  return false;
}

void CtrlIndicationHandleDispatch::OnAddMultiHostRequest(base::ByteSpan data) {
  const CLIENT_L1_ADD_MULTI_HOST_REQ request = ParseAddMultiHostRequest(data);
  if (!CheckSender(request.MasterHostId, TESK_CONTROL_ADD_MULTIHOST_REQ)) return;
  add_multi_host_pending_ = true;
  // The answer is posted to this loop before this, so it is in the stream when the next request
  // asks.
  base::MessageLoop* const loop = base::MessageLoop::current();
  const base::Closure handled =
      base::Bind(&CtrlIndicationHandleDispatch::OnAddMultiHostHandled, weak_factory_.GetWeakPtr());
  engine_->server_ep()->SendAddMultiHost(connection_id(), request,
                                         [loop, handled] { loop->PostTask(FROM_HERE, handled); });
}

// The relay control checks the items against the size, and so also drops a payload that is too
// short to name a sender.
void CtrlIndicationHandleDispatch::OnRelayNotify(base::ByteSpan data) {
  uint32_t sender = 0;
  if (base::LittleEndianReader(data).Read(sender) &&
      !CheckSender(sender, TESK_CONTROL_IND_RELAY_NOTIFY_MSG)) {
    return;
  }
  engine_->Relay()->GetRelayCtrl()->SendRelayNotifyMsgData(data);
}

void CtrlIndicationHandleDispatch::ForwardToRelay(const PacketParseData& record) {
  if (!GoesToRelay(record)) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << "accessLog Indication: no data to forward, connection_id = 0x" << std::hex
        << connection_id();
    return;
  }
  engine_->Relay()->sendL1Msg(PACKET_GW_CTRL_INDICATION, record);
}

void CtrlIndicationHandleDispatch::OnPacketOnClientEndPoint(const PacketParseData& record) {
  LogReceived(record, " target host_id: 0x");
  CtrlIndicationHandle* handle = FindHandle(record.indication);
  if (!handle) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << "accessLog Indication: CtrlIndicationHandleDispatch::OnPacketOnClientEndPoint "
           "warning ,indication "
        << int{record.indication} << " has not been reigistered on " << WorkModeName();
    return;
  }
  handle->HandleCtrlIndication(static_cast<TESK_CONTROL_INDICATION_TYPE>(record.indication),
                               {.target_host_id = record.target_host_id, .host_id = record.host_id},
                               DataOf(record).data(), record.user_data_len);
}

void CtrlIndicationHandleDispatch::LogReceived(const PacketParseData& record,
                                               const char* target_label) const {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "accessLog Indication: indication="
                                  << GetTypeNameStr(record.indication) << std::hex
                                  << " connection_id = 0x" << connection_id() << " host_id: 0x"
                                  << record.host_id << target_label << record.target_host_id
                                  << std::dec << " on " << WorkModeName()
                                  << " packet_len=" << record.packet_len;
}
