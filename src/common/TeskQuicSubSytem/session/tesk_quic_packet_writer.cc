#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

#include "base/bind.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_packet_batch.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/session/tesk_session_observer.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/quic_clock.h"

namespace net {
namespace {

// From here on a connection needs new keys, before its 48-bit packet numbers run out.
constexpr QuicPacketNumber kPacketNumberLimit = 0xFFFF'0000'0000;

// What the proxy returns for a send that the port has refused for now.
constexpr int kSendBlocked = -1;

// Tries the store again for the writer that owns the alarm.
class StoreRetryDelegate : public QuicAlarm::Delegate {
 public:
  explicit StoreRetryDelegate(std::function<QuicTime()> retry) : retry_(std::move(retry)) {}
  QuicTime OnAlarm() override { return retry_(); }

 private:
  const std::function<QuicTime()> retry_;
};

struct MaxPacketSizes {
  QuicByteCount layer_one;
  QuicByteCount layer_two;
};
constexpr MaxPacketSizes kDeviceSizes{1252, 1080};
constexpr MaxPacketSizes kServerSizes{1352, 1152};

}  // namespace

QuicPacketWriter* TeskPacketWriterFactory::Create(QuicConnection* connection) const {
  auto writer = std::make_unique<TeskQuicPacketWriter>(engine_, self_address_, peer_address_);
  writer->SetConnection(connection);
  return writer.release();
}

TeskQuicPacketWriter::TeskQuicPacketWriter(QuicEngine* engine, const IPEndPoint& self_address,
                                           const IPEndPoint& peer_address)
    : engine_(engine), self_address_(self_address), peer_address_(peer_address) {
  on_write_complete_ =
      base::Bind(&TeskQuicPacketWriter::OnWriteComplete, weak_factory_.GetWeakPtr());
}

// The thread's batch may hold packets that refer to this writer.
TeskQuicPacketWriter::~TeskQuicPacketWriter() { TeskPacketBatch::FlushCurrent(); }

std::string TeskQuicPacketWriter::LogPrefix() const {
  std::ostringstream prefix;
  prefix << engine_->WorkModeName() << " connection_id = 0x" << std::hex
         << connection_->connection_id() << " ";
  return prefix.str();
}

QuicByteCount TeskQuicPacketWriter::GetMaxPacketSize(const IPEndPoint& /*peer_address*/) const {
  const MaxPacketSizes sizes = engine_->WorkMode() == UE_CLIENT_MODE ? kDeviceSizes : kServerSizes;
  if (engine_->getLayer() == TESK_LAYER_1) return sizes.layer_one;
  return engine_->getLayer() == TESK_LAYER_2 ? sizes.layer_two : kMaxPacketSize;
}

void TeskQuicPacketWriter::SetMtu(int mtu) {
  VLOG(0) << __func__ << " new mtu is " << mtu << " configured_mtu_=" << configured_mtu_
          << " inused_mtu_=" << inused_mtu_;
  configured_mtu_ = mtu;
}

// Writing.

WriteResult TeskQuicPacketWriter::WritePacket(char* buffer, size_t length,
                                              const IPAddressNumber& /*self_address*/,
                                              const IPEndPoint& peer_address,
                                              const QuicPacketView* packet_view) {
  CHECK(socket_fd_);
  AddReserveBitsInPublicFlag(buffer);
  if (packet_view) {
    HandlePacketSendHopUpdate(packet_view->packet_number);
    if (MustWaitForStore(packet_view->packet_number)) return HoldForStore();
  }
  const int sent = Send(buffer, length, peer_address, packet_view);
  const WriteResult result = ResultOfSend(sent);
  if (packet_view) AfterSend(packet_view->packet_number, sent);
  return result;
}

int TeskQuicPacketWriter::Send(const char* buffer, size_t length, const IPEndPoint& peer_address,
                               const QuicPacketView* packet_view) {
  TeskEpollProxy* const proxy = engine_->epoll_proxy();
  if (!SendsInBatches(length)) {
    return proxy->udpSend(socket_fd_, buffer, length, self_address_, peer_address,
                          on_write_complete_, packet_view);
  }
  TeskPacketBatch::Current().Add(proxy, weak_factory_.GetWeakPtr(), socket_fd_,
                                 TeskEpollProxy::PriorityOf(packet_view), buffer, length,
                                 self_address_, peer_address, on_write_complete_);
  return static_cast<int>(length);
}

// Only on layer 1, where a refused packet counts as sent and loss recovery sends it again, so that
// one refused after it was reported written is no different to the connection. Layer 2 keeps a
// refused packet queued, which it could not do for one that it has let go.
bool TeskQuicPacketWriter::SendsInBatches(size_t length) const {
  return engine_->getLayer() == TESK_LAYER_1 && length <= kMaxPacketSize &&
         engine_->epoll_proxy()->CanBatchSends(socket_fd_);
}

void TeskQuicPacketWriter::AddReserveBitsInPublicFlag(char* buffer) const {
  buffer[0] = static_cast<char>(buffer[0] | reserve_bits_);
}

WriteResult TeskQuicPacketWriter::ResultOfSend(int sent) {
  if (sent != kSendBlocked) return {sent < 0 ? WRITE_ERROR : WRITE_OK, sent};
  SetWriteBlock();
  return {WRITE_BLOCKED, sent};
}

void TeskQuicPacketWriter::AfterSend(QuicPacketNumber packet_number, int sent) {
  VLOG_IF(0, ParamQuicPacketHistory.get() != 0)
      << LogPrefix() << "send_packet_number:" << packet_number << " rv=" << sent;
  if (packet_number >= kPacketNumberLimit) {
    connection_->OnKeyExchangeTrigger(kTriggerPacketNumberLimit);
  }
}

// No copy is kept on layer 1 either: the packet counts as sent, and loss recovery sends it again.
bool TeskQuicPacketWriter::IsWriteBlockedDataBuffered() const {
  return engine_->getLayer() == TESK_LAYER_1;
}

bool TeskQuicPacketWriter::IsWriteBlocked() const {
  if (write_blocked_) VLOG(1) << "TeskQuicPacketWriter::IsWriteBlocked return true";
  return write_blocked_;
}

void TeskQuicPacketWriter::SetWritable() {
  if (write_blocked_) VLOG(1) << "TeskQuicPacketWriter::SetWritable to false ";
  write_blocked_ = false;
}

// Layer 2 keeps the packet queued and sends the same bytes once the hop is kept; layer 1 counts it
// as sent, and loss recovery sends its frames again under a new number.
WriteResult TeskQuicPacketWriter::HoldForStore() {
  held_for_store_ = true;
  SetWriteBlock();
  return {WRITE_BLOCKED, kSendBlocked};
}

bool TeskQuicPacketWriter::MustWaitForStore(QuicPacketNumber packet_number) const {
  return packet_number + kPacketNumberHopLead > stored_send_hop_ && store_retry_alarm_ &&
         store_retry_alarm_->IsSet();
}

void TeskQuicPacketWriter::OnWriteComplete(int result) {
  write_blocked_ = false;
  if (result < 0) connection_->OnWriteError(result);
  connection_->OnCanWrite();
}

// Send hops.

void TeskQuicPacketWriter::HandlePacketSendHopUpdate(QuicPacketNumber packet_number) {
  if (packet_number + kPacketNumberHopLead <= next_send_hop) return;
  const int layer = engine_->getLayer();
  const bool keeps_hops = layer == TESK_LAYER_1 || (layer == TESK_LAYER_2 && tag_host_id_ >= 0);
  if (!keeps_hops) return;
  IncreaseNextSendHop(packet_number);
  const TESK_SOCKET_WORK_MODE mode = engine_->WorkMode();
  if (mode == FRONT_GATEWAY_MODE || mode == BACK_GATEWAY_MODE) {
    UpdateSendHopToRelay();
  } else {
    UpdateSendHopInDatabase();
  }
}

uint64_t TeskQuicPacketWriter::IncreaseNextSendHop(QuicPacketNumber packet_number) {
  next_send_hop = HopAheadOf(packet_number, next_send_hop);
  VLOG_IF(0, WITHIN_LOG_RATE()) << LogPrefix() << "increase next_send_hop: 0x" << std::hex
                                << next_send_hop << " current_packet_number: 0x" << packet_number;
  return next_send_hop;
}

void TeskQuicPacketWriter::UpdateSendHopToRelay() {
  engine_->Relay()->sendL1Msg(PACKET_GW_UPDATE_SEND_HOP_REQ,
                              UpdateHopReq{static_cast<uint32_t>(tag_host_id_), next_send_hop});
}

void TeskQuicPacketWriter::UpdateSendHopInDatabase() {
  if (engine_->db()->SaveNextSendHopInfo(connection_->connection_id(), next_send_hop)) {
    return StoredSendHop();
  }
  OnSaveDBError();
  SayStoreFailure();
  if (!store_retry_alarm_) {
    store_retry_alarm_ = connection_->helper()->CreateAlarm(
        "StoreRetryAlarm", connection_->perspective() == IS_CLIENT, connection_->connection_id(),
        std::make_unique<StoreRetryDelegate>([this] { return RetryStore(); }));
  }
  if (!store_retry_alarm_->IsSet()) {
    store_retry_alarm_->Set(connection_->clock()->ApproximateNow().Add(kStoreRetryInterval));
  }
}

QuicTime TeskQuicPacketWriter::RetryStore() {
  if (!engine_->db()->SaveNextSendHopInfo(connection_->connection_id(), next_send_hop)) {
    SayStoreFailure();
    return connection_->clock()->ApproximateNow().Add(kStoreRetryInterval);
  }
  LOG(WARNING) << LogPrefix() << "the store keeps the next send hop 0x" << std::hex << next_send_hop
               << " again";
  StoredSendHop();
  if (std::exchange(held_for_store_, false)) OnWriteComplete(1);
  return QuicTime::Zero();
}

void TeskQuicPacketWriter::StoredSendHop() {
  stored_send_hop_ = next_send_hop;
  store_failure_said_ = QuicTime::Zero();
}

// Standard error shows it even when the log cannot be written: the disk may be full.
void TeskQuicPacketWriter::SayStoreFailure() {
  const QuicTime now = connection_->clock()->ApproximateNow();
  if (store_failure_said_.IsInitialized() &&
      now.Subtract(store_failure_said_) < kStoreFailureReportInterval) {
    return;
  }
  store_failure_said_ = now;
  LOG(ERROR) << LogPrefix() << "the store cannot keep the next send hop 0x" << std::hex
             << next_send_hop << "; no packet leaves above 0x"
             << stored_send_hop_ - std::min(stored_send_hop_, kPacketNumberHopLead)
             << " until it does";
}

void TeskQuicPacketWriter::OnSaveDBError() {
  const auto layer = static_cast<TESK_LAYER>(engine_->getLayer());
  const QuicConnectionId connection_id = connection_->connection_id();
  VLOG(0) << LogPrefix() << "TeskQuicPacketWriter::OnSaveDBError in L" << layer
          << ", connection_id = 0x" << std::hex << connection_id;
  if (TeskBaseNetworkLayer* network_layer = engine_->GetTeskBaseNetworkLayer()) {
    network_layer->OnSaveDBError(network_layer->GetUeIdByConnectionID(layer, connection_id));
  }
}

}  // namespace net
